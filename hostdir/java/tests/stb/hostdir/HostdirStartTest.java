package stb.hostdir;

import static stb.testing.Expect.eq;
import static stb.testing.Expect.ok;

import com.example.quorel.data.Hosts;
import com.example.quorel.imple.CsvcInterface;
import java.io.ByteArrayOutputStream;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.HashSet;
import java.util.List;
import java.util.Set;
import java.util.concurrent.CyclicBarrier;
import java.util.zip.CRC32;
import javax.crypto.Cipher;
import javax.crypto.spec.SecretKeySpec;
import stb.testing.Expect;

/**
 * The start of the directory from two Java threads at once, with a large
 * store that also holds a host whose bytes are not valid UTF-8.
 */
public final class HostdirStartTest {
    private HostdirStartTest() {}

    static final int STORED = 1800;
    // Not modified UTF-8: a stray 0xFF, a lead byte without its
    // continuation, a cut three-byte sequence; the "é" is valid.
    static final byte[] BAD = {'b', 'a', 'd', (byte) 0xFF, 'h', (byte) 0xC3, '(', (byte) 0xC3, (byte) 0xA9,
                               (byte) 0xE2, (byte) 0x82};
    static final String BAD_SHOWN = "bad?h?(\u00e9??";

    static void entry(ByteArrayOutputStream out, int port, byte[] host) {
        int bits = 1 | 0x40 | (port << 7) | (2 << 23) | (1 << 28);
        out.writeBytes(ByteBuffer.allocate(4).order(ByteOrder.LITTLE_ENDIAN).putInt(bits).array());
        out.writeBytes(host);
        out.write(0);
    }

    /** A store file as the library writes it, enciphered block by block with the store key. */
    static byte[] store(byte[] content, byte[] key) throws Exception {
        CRC32 crc = new CRC32();
        crc.update(content, 0, content.length % 256);
        int padded = (content.length + 15) / 16 * 16;
        byte[] area = new byte[padded];
        System.arraycopy(content, 0, area, 0, content.length);
        byte[] k = key.clone();
        Cipher aes = Cipher.getInstance("AES/ECB/NoPadding");
        for (int off = 0; off + 16 <= content.length; off += 16) {
            k[6] = (byte) (k[6] + k[0]);
            aes.init(Cipher.ENCRYPT_MODE, new SecretKeySpec(k, "AES"));
            aes.doFinal(area, off, 16, area, off);
        }
        ByteBuffer file = ByteBuffer.allocate(8 + padded).order(ByteOrder.BIG_ENDIAN);
        file.putShort((short) 0).putShort((short) content.length).putInt((int) crc.getValue()).put(area);
        return file.array();
    }

    static byte[] hex(String text) {
        byte[] b = new byte[text.length() / 2];
        for (int i = 0; i < b.length; i++) {
            b[i] = (byte) Integer.parseInt(text.substring(2 * i, 2 * i + 2), 16);
        }
        return b;
    }

    public static void main(String[] args) throws Exception {
        Path root = Paths.get(System.getenv("STB_ROOT"));
        HostdirJniTest.clean(root);
        Path data = root.resolve("data/data/com.example.quorel");
        Files.createDirectories(data);
        // Loopback addresses that no test serves: the worker is refused at once.
        ByteArrayOutputStream content = new ByteArrayOutputStream();
        Set<String> expected = new HashSet<>();
        for (int i = 0; i < STORED; i++) {
            String host = "127.0.19." + (1 + i % 250);
            entry(content, 20000 + i, host.getBytes(StandardCharsets.US_ASCII));
            expected.add(host + ":" + (20000 + i));
        }
        entry(content, 19999, BAD);
        expected.add(BAD_SHOWN + ":19999");
        Files.write(data.resolve("csvc.dat"), store(content.toByteArray(), hex(System.getenv("STB_TEST_STORE_KEY"))));

        CyclicBarrier barrier = new CyclicBarrier(2);
        int[] results = {-1, -1};
        Thread[] starters = new Thread[2];
        for (int t = 0; t < 2; t++) {
            final int me = t;
            starters[t] = new Thread(() -> {
                try {
                    barrier.await();
                } catch (Exception e) {
                    return;
                }
                results[me] = CsvcInterface.ConnectCsvc();
            });
            starters[t].start();
        }
        for (Thread th : starters) {
            th.join();
        }
        eq("first ConnectCsvc", 0, results[0]);
        eq("second ConnectCsvc", 0, results[1]);

        Hosts[] self = CsvcInterface.getCsvcHostsArray(1);
        ok("self hosts after two overlapping starts", self != null);
        if (self != null) {
            List<String> seen = new ArrayList<>();
            for (Hosts h : self) {
                if (h.port >= 19999) {
                    seen.add(h.host + ":" + h.port);
                }
            }
            eq("every stored host once", STORED + 1, seen.size());
            eq("no host text garbled", expected, new HashSet<>(seen));
            ok("the invalid bytes came through as a valid text", seen.contains(BAD_SHOWN + ":19999"));
        }
        Expect.finish();
    }
}
