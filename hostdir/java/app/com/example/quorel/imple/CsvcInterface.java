package com.example.quorel.imple;

import com.example.quorel.data.Hosts;

/** The TV application's door to the native host directory (libhostdir). */
public class CsvcInterface {
    static {
        System.loadLibrary("hostdir");
    }

    /** Starts the directory: loads the stored and built-in hosts. Returns 0. */
    public static native int ConnectCsvc();

    /** The hosts of a service type in priority order, or null when there are none. */
    public static native Hosts[] getCsvcHostsArray(int type);

    /** Reports the host the application works with. Returns 0. */
    public static native int setCsvcHosts(Hosts hosts);

    /** Does nothing: the directory lives as long as the process. */
    public static native void ReleaseCsvc();
}
