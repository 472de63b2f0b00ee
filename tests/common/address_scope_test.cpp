// Which addresses the HTTP client counts as this machine's, a private
// network's or the public internet's (the check of requests that may only
// reach public peers).
#include <gtest/gtest.h>

#include "common/http_client.h"

TEST(AddressScope, Ranges) {
    const auto L = AddressScope::loopback, P = AddressScope::local, G = AddressScope::public_;
    struct Case {
        const char *ip;
        AddressScope scope;
    } cases[] = {
        // IPv4: loopback, then each local range at its edges, then public neighbours.
        {"127.0.0.1", L}, {"127.255.255.254", L}, {"126.255.255.255", G}, {"128.0.0.1", G},
        {"0.0.0.0", P}, {"0.255.255.255", P}, {"1.0.0.1", G},
        {"10.0.0.1", P}, {"10.255.255.255", P}, {"9.255.255.255", G}, {"11.0.0.0", G},
        {"172.16.0.1", P}, {"172.31.255.255", P}, {"172.15.255.255", G}, {"172.32.0.0", G},
        {"192.168.0.1", P}, {"192.168.255.255", P}, {"192.167.255.255", G}, {"192.169.0.0", G},
        {"169.254.169.254", P}, {"169.253.255.255", G}, {"169.255.0.0", G},
        {"100.64.0.1", P}, {"100.127.255.255", P}, {"100.63.255.255", G}, {"100.128.0.0", G},
        {"224.0.0.1", P}, {"239.255.255.250", P}, {"240.0.0.1", P}, {"255.255.255.255", P},
        {"8.8.8.8", G}, {"93.184.216.34", G}, {"223.255.255.255", G},
        // IPv6.
        {"::1", L}, {"::", P}, {"fc00::1", P}, {"fdff:ffff::1", P}, {"fe80::1", P}, {"febf::1", P},
        {"fec0::1", P}, {"ff02::1", P}, {"fbff::1", G}, {"2001:db8::1", G}, {"2606:4700::6810:84e5", G},
        // IPv4 inside IPv6: mapped, compatible and NAT64 forms count as the IPv4 address.
        {"::ffff:127.0.0.1", L}, {"::ffff:7f00:1", L}, {"::ffff:10.1.2.3", P}, {"::ffff:192.168.1.1", P},
        {"::ffff:169.254.169.254", P}, {"::ffff:100.64.0.1", P}, {"::ffff:0.0.0.0", P}, {"::ffff:8.8.8.8", G},
        {"::127.0.0.1", L}, {"::10.0.0.1", P}, {"::8.8.8.8", G},
        {"64:ff9b::127.0.0.1", L}, {"64:ff9b::192.168.0.1", P}, {"64:ff9b::8.8.8.8", G},
    };
    for (const auto &c : cases) {
        std::optional<AddressScope> got = address_scope(c.ip);
        ASSERT_TRUE(got.has_value()) << c.ip;
        EXPECT_EQ(*got, c.scope) << c.ip;
    }
    for (const char *not_ip : {"", "localhost", "127.0.0.1.example", "1.2.3", "::ffff:1.2.3.4.5"})
        EXPECT_FALSE(address_scope(not_ip).has_value()) << not_ip;
}
