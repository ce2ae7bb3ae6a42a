package com.example.tavlaucher.KeyJni;

/**
 * The launcher's key natives (libkeybridge): the box's input device, read on
 * a native thread that calls {@code target.output(int)} with the Linux key
 * code of each delivered key.
 */
public final class myKeyJni {
    static {
        System.loadLibrary("keybridge");
    }

    private myKeyJni() {}

    /**
     * Opens the input device and starts the reader for {@code target}, whose
     * class has an instance method {@code void output(int)}. 0 when the reader
     * was started, -1 when the device could not be opened, otherwise the
     * thread-creation error number.
     */
    public static native int OpenKey(Object target);

    /** Ends the reader and closes the device: the close's result, 0 or -1. */
    public static native int CloseKey();
}
