// The exported names of libfrontpanel and libfrontpanel_lite: the natives of
// com.example.jni.TestJNI, the panel globals, the segment table, the
// panel-key reader and simulate_key. Both builds export exactly these.
#pragma once

#include <jni.h>
#include <pthread.h>
#include <stdint.h>

#include <stb/export.h>

extern "C" {

// The open panel device "/dev/fd650_dev"; -1 while closed.
STB_EXPORT extern int32_t fd650_fd;
// The open input device "/dev/input/event0"; -1 while closed.
STB_EXPORT extern int32_t fd_kbd;
// The panel-key reader thread.
STB_EXPORT extern pthread_t disp_id;
// Non-zero: the "_" panel key is KEY_MENU; zero: KEY_BACK.
STB_EXPORT extern int32_t vType;
// Exported for the panel application's native code; the library never uses them.
STB_EXPORT extern int32_t count;
STB_EXPORT extern uint16_t key_value;

// 22 entries of {character, 7-segment pattern (bit 0 = segment a ... bit 6 = g)}.
STB_EXPORT extern const uint8_t BCD_decode_tab[22][2];

// Panel-key reader: turns each 2-byte key report of fd650_fd into a key
// press and release written to fd_kbd. Started by Open, ended by Colse.
STB_EXPORT void* keyboardinput(void* unused);

// Writes press, sync, release, sync of the low 16 bits of `code` to `fd`.
STB_EXPORT void simulate_key(int32_t fd, int32_t code);

STB_EXPORT jint Java_com_example_jni_TestJNI_Open(JNIEnv* env, jclass clazz);
STB_EXPORT jint Java_com_example_jni_TestJNI_Colse(JNIEnv* env, jclass clazz);
STB_EXPORT jint Java_com_example_jni_TestJNI_Write(JNIEnv* env, jclass clazz, jcharArray text);
STB_EXPORT jint Java_com_example_jni_TestJNI_Time(JNIEnv* env, jclass clazz, jint unused, jint request);
STB_EXPORT jint Java_com_example_jni_TestJNI_Sleep(JNIEnv* env, jclass clazz);
STB_EXPORT jint Java_com_example_jni_TestJNI_Read(JNIEnv* env, jclass clazz);
STB_EXPORT jstring Java_com_example_jni_TestJNI_AddStr(JNIEnv* env, jclass clazz);
STB_EXPORT void Java_com_example_jni_TestJNI_setCurrentStatus(JNIEnv* env, jclass clazz, jint status);

}  // extern "C"
