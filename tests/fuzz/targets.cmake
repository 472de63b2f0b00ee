# One line per fuzz target: obx_fuzzer(<name> <program sources under src/>)
