# The signalling parsers and the platform helpers they use.
pelmora_fuzz_instrument(proto platform_sys ptt_schema)
pelmora_fuzz_link(signalling_parsers_fuzz ptt_schema platform_sys)
