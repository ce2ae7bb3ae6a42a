// Test access to the host log stand-in. Every line also goes to standard
// error as "P/tag: text", and is appended to the file named by STB_LOG_FILE
// when that is set (one line per record: "<prio> <tag>\t<text>", a trailing
// newline of the text dropped) so that a JVM test can read what a library logged.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Called for every record with the formatted text exactly as logged.
typedef void (*stb_log_sink)(void* context, int prio, const char* tag, const char* text);

// Installs sink (null removes it). Only one sink at a time.
void stb_log_set_sink(stb_log_sink sink, void* context);

#ifdef __cplusplus
}
#endif
