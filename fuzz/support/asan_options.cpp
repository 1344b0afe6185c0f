// ASan options every fuzz target starts from (ASAN_OPTIONS given at run time still wins).
//
// quarantine_size_mb=32 instead of 256: freed memory waits 32 MB of later frees before it is
// reused. An input of these targets frees a few tens of KB (the recorder's about 20 KB in some
// 150 blocks), so a use after free within one input, or of what the last several hundred
// inputs freed, is still caught. With the default, a 20-second run spent its first seconds
// faulting in and filling a fresh quarter gigabyte of quarantine: per input the recorder, the
// RTP flow and the TCP stream targets took about a third more CPU time.
//
// NOLINTNEXTLINE(bugprone-reserved-identifier,readability-identifier-naming): ASan calls it so.
extern "C" const char* __asan_default_options() {
  return "quarantine_size_mb=32";
}
