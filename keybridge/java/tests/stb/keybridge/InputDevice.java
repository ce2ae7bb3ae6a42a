package stb.keybridge;

import java.io.IOException;
import java.io.RandomAccessFile;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;

/**
 * The box's input device as a FIFO in the sandbox, and the kernel's side of it:
 * writes whole input records, one write each.
 */
final class InputDevice implements AutoCloseable {
    static final int EV_SYN = 0;
    static final int EV_KEY = 1;
    static final int EV_MSC = 4;

    /**
     * The kernel's record: a timeval of two native longs, then type, code and
     * value; 16 bytes on a 32-bit JVM, 24 on a 64-bit one.
     */
    static final int LONG_BYTES = Integer.getInteger("sun.arch.data.model", 64) / 8;
    static final int RECORD_SIZE = 2 * LONG_BYTES + 8;

    private final Path path;
    private RandomAccessFile fifo;

    InputDevice(Path root) throws IOException, InterruptedException {
        path = root.resolve("dev/input/event0");
        Files.createDirectories(path.getParent());
        Files.deleteIfExists(path);
        Process mkfifo = new ProcessBuilder("mkfifo", path.toString()).inheritIO().start();
        if (mkfifo.waitFor() != 0) {
            throw new IOException("mkfifo " + path + " failed");
        }
        reopen();
    }

    /**
     * Opens the FIFO read-write (so no open ever waits for the other side);
     * closing every descriptor of it first drops whatever was still queued.
     */
    void reopen() throws IOException {
        if (fifo != null) {
            fifo.close();
        }
        fifo = new RandomAccessFile(path.toFile(), "rw");
    }

    static byte[] record(int type, int code, int value) {
        ByteBuffer b = ByteBuffer.allocate(RECORD_SIZE).order(ByteOrder.nativeOrder());
        b.position(2 * LONG_BYTES);
        b.putShort((short) type).putShort((short) code).putInt(value);
        return b.array();
    }

    static byte[] press(int code) {
        return record(EV_KEY, code, 1);
    }

    static byte[] release(int code) {
        return record(EV_KEY, code, 0);
    }

    static byte[] repeat(int code) {
        return record(EV_KEY, code, 2);
    }

    static byte[] syn() {
        return record(EV_SYN, 0, 0);
    }

    /** Press, SYN_REPORT, release, SYN_REPORT. */
    static List<byte[]> tap(int code) {
        return List.of(press(code), syn(), release(code), syn());
    }

    /** {@code n} non-press records: autorepeats and SYN_REPORTs, alternating. */
    static List<byte[]> held(int code, int n) {
        List<byte[]> out = new ArrayList<>();
        for (int i = 0; i < n; i++) {
            out.add(i % 2 == 0 ? syn() : repeat(code));
        }
        return out;
    }

    void write(List<byte[]> records) throws IOException {
        for (byte[] r : records) {
            fifo.write(r);
        }
    }

    @Override
    public void close() throws IOException {
        fifo.close();
    }
}
