package stb.keybridge;

import java.util.ArrayList;
import java.util.List;

/** A launcher target that records the delivered codes and the thread they came on. */
public class RecordingLauncher {
    private final List<Integer> codes = new ArrayList<>();
    private Thread caller;

    public void output(int code) {
        synchronized (this) {
            codes.add(code);
            caller = Thread.currentThread();
            notifyAll();
        }
    }

    synchronized List<Integer> codes() {
        return new ArrayList<>(codes);
    }

    synchronized Thread caller() {
        return caller;
    }

    /** Waits up to five seconds until {@code code} was delivered. */
    synchronized boolean await(int code) throws InterruptedException {
        long deadline = System.currentTimeMillis() + 5000;
        for (long now = System.currentTimeMillis(); !codes.contains(code) && now < deadline;
                now = System.currentTimeMillis()) {
            wait(deadline - now);
        }
        return codes.contains(code);
    }
}
