// Multipart form reading, bounded by the body it is given (the request reader
// caps bodies at 48 MiB): one pass over the body, no copies of the parts
// except the file and field values it keeps.
#include "server/file_upload.h"

#include <cctype>
#include <stdexcept>
#include <vector>

#include "common/base64.h"
#include "common/console.h"
#include "common/utf8.h"

namespace {

// The boundary: the text after the first "=" of the header up to the next
// "=" or the end, taken as it stands (quotes included).
std::string boundary_of(const std::string &content_type) {
    const size_t eq = content_type.find('=');
    if (eq == std::string::npos) throw std::runtime_error("the content type names no multipart boundary");
    const size_t end = content_type.find('=', eq + 1);
    std::string b = content_type.substr(eq + 1, end == std::string::npos ? std::string::npos : end - eq - 1);
    if (b.empty()) throw std::runtime_error("the multipart boundary is empty");
    return b;
}

// Where `pattern` starts in `line` at a parameter boundary (so that name="x"
// is not found inside filename="x"), or npos.
size_t find_param(std::string_view line, std::string_view pattern, size_t from) {
    for (size_t at = line.find(pattern, from); at != std::string_view::npos; at = line.find(pattern, at + 1)) {
        const unsigned char before = at ? (unsigned char)line[at - 1] : ' ';
        if (!std::isalnum(before) && before != '_' && before != '-') return at;
    }
    return std::string_view::npos;
}

// The text fields kept besides the file.
const char *const kFields[] = {"prompt", "language", "response_format"};

struct PartHead {
    bool is_file = false;
    std::string filename;
    std::string field; // one of kFields, or empty
};

// Calls `fn` with each Content-Disposition line of a part's header (the text
// before its first blank line) and where that name stands in it, until `fn`
// answers true.
template <class Fn> void for_each_disposition_line(std::string_view raw_head, Fn fn) {
    const std::string head = utf8_drop_invalid(raw_head);
    size_t start = 0;
    while (start <= head.size()) {
        size_t nl = head.find('\n', start);
        if (nl == std::string::npos) nl = head.size();
        const std::string_view line(head.data() + start, nl - start);
        start = nl + 1;
        const size_t cd = line.find("Content-Disposition");
        if (cd != std::string_view::npos && fn(line, cd)) return;
    }
}

// Reads the header lines of one part.
PartHead read_head(std::string_view raw_head) {
    PartHead h;
    for_each_disposition_line(raw_head, [&](std::string_view line, size_t cd) {
        const std::string_view file_pat = "name=\"file\"; filename=\"";
        const size_t f = find_param(line, file_pat, cd);
        if (f != std::string_view::npos) {
            const size_t name_start = f + file_pat.size();
            const size_t q = line.find('"', name_start);
            if (q != std::string_view::npos) {
                h.is_file = true;
                h.filename = std::string(line.substr(name_start, q - name_start));
            }
        }
        for (const char *field : kFields)
            if (find_param(line, std::string("name=\"") + field + "\"", cd) != std::string_view::npos) h.field = field;
        return false;
    });
    return h;
}

// The value of a quoted parameter (name="...") in the Content-Disposition
// line of a part's header; nothing when the line or the parameter is absent.
std::optional<std::string> disposition_param(std::string_view raw_head, const std::string &param) {
    const std::string pattern = param + "=\"";
    std::optional<std::string> value;
    for_each_disposition_line(raw_head, [&](std::string_view line, size_t cd) {
        const size_t at = find_param(line, pattern, cd);
        if (at == std::string_view::npos) return false;
        const size_t from = at + pattern.size();
        const size_t q = line.find('"', from);
        if (q != std::string_view::npos) value = std::string(line.substr(from, q - from));
        return value.has_value();
    });
    return value;
}

} // namespace

void for_each_form_part(std::string_view body, const std::string &content_type,
                        const std::function<void(std::string_view head, std::string_view value)> &part) {
    const std::string boundary = boundary_of(content_type);
    size_t pos = 0;
    while (pos <= body.size()) {
        size_t next = body.find(boundary, pos);
        const size_t end = next == std::string_view::npos ? body.size() : next;
        const std::string_view piece = body.substr(pos, end - pos);
        pos = next == std::string_view::npos ? body.size() + 1 : next + boundary.size();

        const size_t blank = piece.find("\r\n\r\n");
        if (blank == std::string_view::npos) continue;
        // The value runs from after the blank line to the part's last line break.
        const size_t from = blank + 4;
        const size_t last = piece.rfind("\r\n");
        const std::string_view value =
            last == std::string_view::npos || last < from ? std::string_view() : piece.substr(from, last - from);
        part(piece.substr(0, blank), value);
    }
}

json extract_transcribe_from_file_upload(std::string_view body, const std::string &content_type) {
    json result = {{"file", nullptr}};
    for (const char *field : kFields) result[field] = nullptr;
    try {
        for_each_form_part(body, content_type, [&](std::string_view raw_head, std::string_view value) {
            const PartHead head = read_head(raw_head);
            if (!head.is_file && head.field.empty()) return;
            if (head.is_file) {
                if (!result["file"].is_null()) return; // only the first file counts
                utfprint("Detected uploaded file: " + head.filename);
                result["file"] = "data:audio/wav;base64," + base64_encode(value);
            } else {
                result[head.field] = str_strip(utf8_drop_invalid(value));
            }
        });
        if (result["file"].is_null()) utfprint("Uploaded file not found.");
    } catch (const std::exception &e) {
        utfprint(std::string("File Upload Process Error: ") + e.what());
    }
    return result;
}

std::optional<ImageUpload> read_image_upload(std::string_view body, const std::string &content_type) {
    std::optional<ImageUpload> upload;
    bool overwrite = false;
    try {
        for_each_form_part(body, content_type, [&](std::string_view head, std::string_view value) {
            const std::optional<std::string> name = disposition_param(head, "name");
            if (name == "image" && !upload) {
                upload = ImageUpload{disposition_param(head, "filename").value_or(""), std::string(value)};
            } else if (name == "overwrite") {
                overwrite = str_strip(utf8_drop_invalid(value)) == "true";
            }
        });
    } catch (const std::exception &) {
        return std::nullopt;
    }
    if (upload) upload->overwrite = overwrite;
    return upload;
}
