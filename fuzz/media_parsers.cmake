# The media readers' fuzz target needs the platform layers the engine uses.
pelmora_fuzz_instrument(media)
pelmora_fuzz_link(media_parsers_fuzz platform_sys platform_audio platform_silk platform_post)
