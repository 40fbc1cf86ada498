# The page-bridge fuzzer needs the shell and the recording page methods.
pelmora_fuzz_link(page_bridge_fuzz shell test_support)
