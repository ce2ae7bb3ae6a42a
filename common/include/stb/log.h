// The box's log interface: the Android log library's priorities and entry
// points, for every part of this tree that logs. Android builds take the
// NDK's own header; host builds declare the same interface here, and the
// platform layer's stand-in (platform/host/log.cpp) implements it.
#pragma once

#if defined(STB_PLATFORM_ANDROID)
#include <android/log.h>
#else
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum android_LogPriority {
  ANDROID_LOG_UNKNOWN = 0,
  ANDROID_LOG_DEFAULT,
  ANDROID_LOG_VERBOSE,
  ANDROID_LOG_DEBUG,
  ANDROID_LOG_INFO,
  ANDROID_LOG_WARN,
  ANDROID_LOG_ERROR,
  ANDROID_LOG_FATAL,
  ANDROID_LOG_SILENT,
} android_LogPriority;

int __android_log_write(int prio, const char* tag, const char* text);
int __android_log_print(int prio, const char* tag, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// Lines below the minimum priority are dropped; returns the previous one.
int32_t __android_log_set_minimum_priority(int32_t priority);
int32_t __android_log_get_minimum_priority(void);

#ifdef __cplusplus
}
#endif
#endif
