// What libkeybridge exports: the launcher's key natives and reader, their
// process-wide state, and the local command channel.
#pragma once

#include <jni.h>
#include <pthread.h>
#include <stdint.h>

#include <stb/export.h>

extern "C" {

// --- Key-event bridge ------------------------------------------------------

// The open input device; the reader fetches it before every read. -1: closed.
STB_EXPORT extern int32_t fd_kbd;
// The Java VM the reader attaches to; set by OpenKey.
STB_EXPORT extern JavaVM* g_VM;
// The reader thread; CloseKey joins it.
STB_EXPORT extern pthread_t disp_id;

// com.example.tavlaucher.KeyJni.myKeyJni.OpenKey(Object target): opens the
// input device and starts the reader, which calls target.output(int) for each
// delivered key. 0: started; -1: the device could not be opened (or came back
// as descriptor 0); otherwise the thread-creation error number.
STB_EXPORT jint Java_com_example_tavlaucher_KeyJni_myKeyJni_OpenKey(JNIEnv* env, jobject self,
                                                                     jobject target);
// com.example.tavlaucher.KeyJni.myKeyJni.CloseKey(): ends the reader and closes
// the device; the result of the close (0 or -1).
STB_EXPORT jint Java_com_example_tavlaucher_KeyJni_myKeyJni_CloseKey(JNIEnv* env, jobject self);

// Start routine of the reader thread; `target` is a JNI global reference,
// released when the reader ends. Returns null.
STB_EXPORT void* keyboardinput(void* target);

// --- Local command channel ---------------------------------------------------
// Frames are a 4-byte payload length in host byte order and the payload.
// Every function returns 0 on success and -1 on failure.

// A socket bound to `path` (at most its first 107 characters) and listening.
STB_EXPORT int32_t qvcom_local_srv(const char* path, int32_t* fd_out);
// A socket connected to `path` (at most its first 107 characters).
STB_EXPORT int32_t qvcom_local_connect(const char* path, int32_t* fd_out);
// Writes one frame; an empty payload is refused.
STB_EXPORT int32_t qvcom_local_send_cmd(int32_t fd, const void* payload, uint32_t len);
// Reads one frame into `buf`, whose capacity `*len` holds on entry; on success
// `*len` holds the payload length. A payload larger than the capacity is
// refused and left in the stream.
STB_EXPORT int32_t qvcom_local_get_cmd(int32_t fd, void* buf, uint32_t* len);
// Write or read exactly `count` bytes.
STB_EXPORT int32_t qvcom_local_try_write(int32_t fd, const void* buf, uint32_t count);
STB_EXPORT int32_t qvcom_local_try_read(int32_t fd, void* buf, uint32_t count);

}  // extern "C"
