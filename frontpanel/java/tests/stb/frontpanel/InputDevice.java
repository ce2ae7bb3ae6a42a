package stb.frontpanel;

import java.io.IOException;
import java.io.RandomAccessFile;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;

/**
 * The input device as a FIFO carrying whole input records, read by the test.
 * A record is the platform's struct input_event: two C longs of time, then
 * type, code (16 bits each) and value (32 bits), in the machine's byte order.
 */
final class InputDevice {
    static final int WORD = Integer.parseInt(System.getProperty("sun.arch.data.model")) / 8;
    static final int RECORD_SIZE = 2 * WORD + 8;

    static final class Record {
        final long sec;
        final long usec;
        final int type;
        final int code;
        final int value;

        Record(ByteBuffer b) {
            sec = WORD == 8 ? b.getLong() : b.getInt() & 0xFFFFFFFFL;
            usec = WORD == 8 ? b.getLong() : b.getInt() & 0xFFFFFFFFL;
            type = b.getShort() & 0xFFFF;
            code = b.getShort() & 0xFFFF;
            value = b.getInt();
        }

        long micros() {
            return sec * 1_000_000L + usec;
        }

        @Override
        public String toString() {
            return "{" + sec + "." + usec + " type " + type + " code " + code + " value " + value + "}";
        }
    }

    private final BlockingQueue<Record> records = new LinkedBlockingQueue<>();

    InputDevice(Path fifo) throws IOException, InterruptedException {
        Process mk = new ProcessBuilder("mkfifo", fifo.toString()).inheritIO().start();
        if (mk.waitFor() != 0) {
            throw new IOException("mkfifo " + fifo);
        }
        // Read and write: the open does not wait for a writer, and the FIFO
        // never reports an end while the test holds it.
        RandomAccessFile file = new RandomAccessFile(fifo.toFile(), "rw");
        Thread reader = new Thread(() -> {
            byte[] raw = new byte[RECORD_SIZE];
            try {
                for (;;) {
                    file.readFully(raw);
                    records.add(new Record(ByteBuffer.wrap(raw).order(ByteOrder.nativeOrder())));
                }
            } catch (IOException e) {
                // The test is over.
            }
        });
        reader.setDaemon(true);
        reader.start();
    }

    /** Up to n records, each waited for at most two seconds. */
    List<Record> take(int n) throws InterruptedException {
        List<Record> out = new ArrayList<>();
        while (out.size() < n) {
            Record r = records.poll(2, TimeUnit.SECONDS);
            if (r == null) {
                break;
            }
            out.add(r);
        }
        return out;
    }

    /** True when no record arrives within {@code ms}. */
    boolean quiet(long ms) throws InterruptedException {
        return records.poll(ms, TimeUnit.MILLISECONDS) == null;
    }
}
