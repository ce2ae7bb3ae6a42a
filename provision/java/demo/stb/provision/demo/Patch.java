package stb.provision.demo;

import com.pell.tavservice.Interface.AmlPatch;
import com.pell.tavservice.Interface.AwrPatch;

/** The three provisioning natives, whichever application class carries them. */
public interface Patch {
    int getLocalInfo(byte[] data, int kind);

    int setRemoteInfo(byte[] data);

    int getBurnFlag();

    /** The natives of the sunxi build (AwrPatch) or of the unifykeys build (AmlPatch). */
    static Patch of(boolean sunxi) {
        if (sunxi) {
            AwrPatch p = new AwrPatch();
            return new Patch() {
                public int getLocalInfo(byte[] d, int k) { return p.getLocalInfo(d, k); }

                public int setRemoteInfo(byte[] d) { return p.setRemoteInfo(d); }

                public int getBurnFlag() { return p.getBurnFlag(); }
            };
        }
        AmlPatch p = new AmlPatch();
        return new Patch() {
            public int getLocalInfo(byte[] d, int k) { return p.getLocalInfo(d, k); }

            public int setRemoteInfo(byte[] d) { return p.setRemoteInfo(d); }

            public int getBurnFlag() { return p.getBurnFlag(); }
        };
    }
}
