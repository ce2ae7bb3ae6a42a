package stb.keybridge;

/** Benchmark target: stamps each delivery with the monotonic clock. */
public final class BenchLauncher {
    private final long[] stamps;
    private int count;

    public BenchLauncher(int capacity) {
        stamps = new long[capacity];
    }

    public void output(int code) {
        long now = System.nanoTime();
        synchronized (this) {
            if (count < stamps.length) {
                stamps[count] = now;
            }
            count++;
            notifyAll();
        }
    }

    /** Waits up to a second until {@code n} keys came; the delivery stamp of key n, or -1. */
    public synchronized long await(int n) throws InterruptedException {
        long deadline = System.currentTimeMillis() + 1000;
        for (long now = System.currentTimeMillis(); count < n && now < deadline; now = System.currentTimeMillis()) {
            wait(deadline - now);
        }
        return count >= n && n <= stamps.length ? stamps[n - 1] : -1;
    }
}
