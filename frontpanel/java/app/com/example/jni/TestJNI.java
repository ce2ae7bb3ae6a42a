package com.example.jni;

/**
 * The panel application's way to the front panel: the FD650 display, its two
 * driver requests, and the panel keys, which the native side turns into key
 * events of the input device. The natives come from libfrontpanel or
 * libfrontpanel_lite; the application loads one of them before the first call.
 */
public final class TestJNI {
    private TestJNI() {}

    /** Opens the panel and the input device and starts the key reader: 1, or -1, or an error number. */
    public static native int Open();

    /** Ends the key reader and closes the panel (the lite library also the input device). */
    public static native int Colse();

    /** Shows text on the display: 1 when the characters could be read, else 0. */
    public static native int Write(char[] text);

    /** Driver request {@code request} with argument 2; the first argument is not used. */
    public static native int Time(int unused, int request);

    /** Driver request 1 with argument 2. */
    public static native int Sleep();

    /** Always 1. */
    public static native int Read();

    public static native String AddStr();

    /** Non-zero: the panel's "_" key is MENU; zero: BACK. */
    public static native void setCurrentStatus(int status);
}
