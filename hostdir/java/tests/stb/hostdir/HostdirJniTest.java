package stb.hostdir;

import static stb.testing.Expect.eq;
import static stb.testing.Expect.ok;

import com.example.quorel.data.Hosts;
import com.example.quorel.imple.CsvcInterface;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.Arrays;
import java.util.Comparator;
import java.util.stream.Stream;
import java.util.zip.CRC32;
import stb.testing.Expect;

/** The CsvcInterface natives of the built libhostdir.so in a real JVM. */
public final class HostdirJniTest {
    private HostdirJniTest() {}

    static final String STORED = "127.0.19.1";

    static Hosts hosts(int type, int protocol, int port, String host) {
        Hosts h = new Hosts();
        h.type = type;
        h.protocol = protocol;
        h.port = port;
        h.host = host;
        return h;
    }

    static String show(Hosts[] list) {
        if (list == null) {
            return "null";
        }
        StringBuilder sb = new StringBuilder();
        for (Hosts h : list) {
            sb.append(h.type).append('/').append(h.protocol).append('/').append(h.host).append(':').append(h.port).append(' ');
        }
        return sb.toString();
    }

    /** A store file with one short self entry: below 16 bytes nothing is enciphered. */
    static byte[] storeWithOneEntry(int port, int protocol, String host) {
        byte[] text = host.getBytes(StandardCharsets.US_ASCII);
        int bits = 1 | 0x40 | (port << 7) | (protocol << 23) | (1 << 28);
        ByteBuffer content = ByteBuffer.allocate(text.length + 5).order(ByteOrder.LITTLE_ENDIAN);
        content.putInt(bits).put(text).put((byte) 0);
        CRC32 crc = new CRC32();
        crc.update(content.array());
        ByteBuffer file = ByteBuffer.allocate(8 + 16).order(ByteOrder.BIG_ENDIAN);
        file.putShort((short) 0).putShort((short) content.capacity()).putInt((int) crc.getValue()).put(content.array());
        return file.array();
    }

    static void clean(Path dir) throws IOException {
        if (!Files.exists(dir)) {
            return;
        }
        try (Stream<Path> all = Files.walk(dir)) {
            for (Path p : (Iterable<Path>) all.sorted(Comparator.reverseOrder())::iterator) {
                Files.delete(p);
            }
        }
    }

    public static void main(String[] args) throws IOException {
        Path root = Paths.get(System.getenv("STB_ROOT"));
        Path log = Paths.get(System.getenv("STB_LOG_FILE"));
        clean(root);
        Files.deleteIfExists(log);
        Path data = root.resolve("data/data/com.example.quorel");
        Files.createDirectories(data);
        // ConnectCsvc starts the refresh worker, which asks the stored host:
        // a loopback address that no test serves, so that it is refused at once
        // and nothing is looked up by name.
        Files.write(data.resolve("csvc.dat"), storeWithOneEntry(65535, 3, STORED));

        // Loading the class loads the library: one line at load, nothing started.
        eq("before ConnectCsvc", null, CsvcInterface.getCsvcHostsArray(1));
        String logged = new String(Files.readAllBytes(log), StandardCharsets.UTF_8);
        eq("load log line", "6 csvc\tJNI_OnLoad\n", logged);

        eq("ConnectCsvc", 0, CsvcInterface.ConnectCsvc());
        for (int type : new int[] {0, 23, -1, 22}) {
            eq("no hosts of type " + type, null, CsvcInterface.getCsvcHostsArray(type));
        }

        Hosts[] self = CsvcInterface.getCsvcHostsArray(1);
        ok("self hosts: the stored one and a built-in one", self != null && self.length >= 2);
        for (Hosts h : self) {
            eq("type of " + h.host, 1, h.type);
        }
        eq("stored host first", STORED, self[0].host);
        eq("high port stays positive", 65535, self[0].port);
        eq("protocol", 3, self[0].protocol);

        // Refused without harm: nothing changes.
        String before = show(self);
        Hosts builtin = self[self.length - 1];
        Hosts[] refused = {
            hosts(1, 5, builtin.port, builtin.host),
            hosts(1, 2, 0, builtin.host),
            hosts(1, 2, 65536, builtin.host),
            hosts(1, 2, builtin.port, null),
            hosts(1, 2, builtin.port, ""),
            hosts(1, 2, builtin.port, "x".repeat(36)),
            hosts(1, 2, builtin.port, "\u00e9".repeat(18)),
            hosts(23, 2, builtin.port, builtin.host),
        };
        for (Hosts h : refused) {
            eq("setCsvcHosts " + h, 0, CsvcInterface.setCsvcHosts(h));
            eq("unchanged after " + h, before, show(CsvcInterface.getCsvcHostsArray(1)));
        }
        eq("setCsvcHosts null", 0, CsvcInterface.setCsvcHosts(null));

        // Only the low 16 bits of the port count; letter case does not.
        eq("setCsvcHosts", 0, CsvcInterface.setCsvcHosts(hosts(1, 0, 65536 + builtin.port, builtin.host.toUpperCase())));
        Hosts[] after = CsvcInterface.getCsvcHostsArray(1);
        eq("working host first", builtin.host + ":" + builtin.port, after[0].host + ":" + after[0].port);
        eq("same hosts", self.length, after.length);
        ok("the stored one follows", Arrays.stream(after).anyMatch(h -> h.host.equals(STORED)));

        CsvcInterface.ReleaseCsvc();
        eq("after ReleaseCsvc", show(after), show(CsvcInterface.getCsvcHostsArray(1)));
        eq("second ConnectCsvc", 0, CsvcInterface.ConnectCsvc());
        eq("unchanged by a second start", show(after), show(CsvcInterface.getCsvcHostsArray(1)));

        // Several Java threads at once.
        Thread[] threads = new Thread[4];
        final int[] failures = {0};
        for (int t = 0; t < threads.length; t++) {
            threads[t] = new Thread(() -> {
                for (int i = 0; i < 200; i++) {
                    Hosts[] got = CsvcInterface.getCsvcHostsArray(1);
                    CsvcInterface.setCsvcHosts(hosts(1, 2, builtin.port, builtin.host));
                    if (got == null || got.length != after.length) {
                        synchronized (failures) {
                            failures[0]++;
                        }
                    }
                }
            });
            threads[t].start();
        }
        for (Thread th : threads) {
            try {
                th.join();
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        }
        eq("threads saw whole lists", 0, failures[0]);
        Expect.finish();
    }
}
