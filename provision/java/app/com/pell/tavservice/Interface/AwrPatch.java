package com.pell.tavservice.Interface;

/**
 * Device identity provisioning on Allwinner boxes, through libprovision_sunxi.
 * Arrays handed to the natives must hold at least 514 bytes, room for the
 * largest framed sealed message (2-byte big-endian length, then the sealed bytes).
 */
public class AwrPatch {
    static {
        System.loadLibrary("provision_sunxi");
    }

    /**
     * Seals the device report of {@code kind} (0, 1 or 2) into {@code data}.
     * Returns the framed length, 0 for another kind, -1 when the report failed.
     */
    public native int getLocalInfo(byte[] data, int kind);

    /**
     * Applies the server's framed sealed reply in {@code data} and replaces its
     * first 18 bytes with the framed sealed status. Returns 0 (status "ok"),
     * -1 or -2 (status "ng").
     */
    public native int setRemoteInfo(byte[] data);

    /** 1 when the box has been provisioned, otherwise 0. */
    public native int getBurnFlag();
}
