package stb.provision;

import static stb.testing.Expect.eq;
import static stb.testing.Expect.ok;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStream;
import java.io.InputStreamReader;
import java.io.OutputStream;
import java.net.HttpURLConnection;
import java.net.URL;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.Arrays;
import java.util.Comparator;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;
import javax.crypto.Cipher;
import javax.crypto.spec.SecretKeySpec;
import stb.provision.demo.Patch;
import stb.testing.Expect;

/**
 * The provisioning natives of one build (PROVISION_BUILD=sunxi or unifykeys)
 * from the application's own class, with its key storage stand-in under
 * STB_ROOT: libsst's entries file, or the unifykeys driver double mounted over
 * the box's "/sys/class/unifykeys".
 */
public final class PatchTest {
    private static final boolean SUNXI = "sunxi".equals(System.getenv("PROVISION_BUILD"));
    private static final Path ROOT = Paths.get(System.getenv("STB_ROOT"));
    private static final Path LOG = Paths.get(System.getenv("STB_LOG_FILE"));
    private static final String SERIAL_KEY = SUNXI ? "specialstr" : "usid";
    private static final String PROPS = "ro.product.manufacturer=Pell\n"
            + "ro.product.brand=Tav\n"
            + "ro.product.model=TB-4K\n"
            + "ro.product.firmware=2.4.1\n"
            + "ro.build.date.utc=1766400000\n"
            + "ro.serialno=SN0001\n";

    private static Process driver;
    private static Patch patch;

    private PatchTest() {}

    public static void main(String[] args) throws Exception {
        prepareRoot();
        patch = Patch.of(SUNXI);
        try {
            if (freshStorage()) {
                localInfo();
                replies();
                burnFlagRetry();
                burnFlagUnreadable();
                framing();
                exchange();
                burnFlagLog();
            }
        } finally {
            stopDriver();
        }
        Expect.finish();
    }

    // ---- the device report ------------------------------------------------

    private static void localInfo() throws Exception {
        String platform = SUNXI ? "allwinner" : "am";
        String chipset = SUNXI ? "h3" : "s905d";
        String expected = "{\"customer\":\"Pell\",\"manual\":\"2\",\"brand\":\"Tav\",\"model\":\"TB-4K\","
                + "\"platform\":\"" + platform + "\",\"chipset\":\"" + chipset + "\","
                + "\"csid\":\"0123abcd\",\"sn\":\"SN0001\",\"mac\":\"AABBCCDDEE0F\"}";
        byte[] data = filled(600, (byte) 0x5a);
        int sealed = (expected.length() + 15) / 16 * 16;
        eq("getLocalInfo kind 2 length", sealed + 2, patch.getLocalInfo(data, 2));
        eq("report frame high byte", sealed >> 8, data[0] & 0xff);
        eq("report frame low byte", sealed & 0xff, data[1] & 0xff);
        eq("report opens to the document", expected, open(Arrays.copyOfRange(data, 2, 2 + sealed)));
        eq("bytes after the frame untouched", (byte) 0x5a, data[2 + sealed]);

        byte[] full = new byte[514];
        int n = patch.getLocalInfo(full, 0);
        ok("kind 0 carries version and swtime", n > 2
                && open(Arrays.copyOfRange(full, 2, n)).contains("\"version\":\"2.4.1\",\"platform\"")
                && open(Arrays.copyOfRange(full, 2, n)).contains("\"swtime\":\"1766400000\",\"csid\""));

        for (int kind : new int[] {5, -1}) {
            byte[] untouched = filled(514, (byte) 0x33);
            eq("getLocalInfo kind " + kind, 0, patch.getLocalInfo(untouched, kind));
            eq("kind " + kind + " leaves the array", filled(514, (byte) 0x33), untouched);
        }
        byte[] small = filled(100, (byte) 0x33);
        eq("array shorter than the frame", -1, patch.getLocalInfo(small, 2));
        eq("short array untouched", filled(100, (byte) 0x33), small);

        write("system/build.prop", PROPS.replace("ro.product.firmware=2.4.1\n", ""));
        byte[] noFirmware = filled(514, (byte) 0x33);
        eq("no firmware: kind 0 fails", -1, patch.getLocalInfo(noFirmware, 0));
        eq("failed report leaves the array", filled(514, (byte) 0x33), noFirmware);
        ok("no firmware: kind 2 still works", patch.getLocalInfo(noFirmware, 2) > 0);
        write("system/build.prop", PROPS);
    }

    // ---- the server's reply -----------------------------------------------

    private static final class Reply {
        final String what;
        final String text;
        final int result;
        final String serial; // null: none stored
        final String mac;
        final String fault; // how the key storage fails (see fault()), or null

        Reply(String what, String text, int result, String serial, String mac, String fault) {
            this.what = what;
            this.text = text;
            this.result = result;
            this.serial = serial;
            this.mac = mac;
            this.fault = fault;
        }
    }

    private static void replies() throws Exception {
        Reply[] cases = {
            new Reply("only status", "{\"status\":\"whatever\"}", 0, null, null, null),
            new Reply("status wins over keys", "{\"sn\":\"SN-9\",\"status\":1}", 0, null, null, null),
            new Reply("only sn", "{\"sn\":\"SN-0001\"}", 0, "SN-0001", null, null),
            new Reply("only mac", "{\"mac\":\"a1b2c3D4E5F6\"}", 0, null, "a1:b2:c3:D4:E5:F6", null),
            new Reply("capitalised names", "{\"SN\":\"SN-2\",\"Mac\":\"001122334455\"}", 0, "SN-2",
                    "00:11:22:33:44:55", null),
            new Reply("text after the object", "{\"sn\":\"SN-3\"} trailing", 0, "SN-3", null, null),
            // A serial in 10 characters is refused unparsed; in 11 it is taken.
            new Reply("10 characters", "{\"sn\":\"1\"}", -1, null, null, null),
            new Reply("11 characters", "{\"sn\":\"12\"}", 0, "12", null, null),
            new Reply("not JSON", "hello, provisioning", -2, null, null, null),
            new Reply("no members", "{\"other\":\"value\"}", -1, null, null, null),
            new Reply("serial write fails, MAC still written", "{\"sn\":\"SN-4\",\"mac\":\"0a0b0c0d0e0f\"}", -1,
                    null, "0a:0b:0c:0d:0e:0f", "write:" + SERIAL_KEY),
            // An identity answered "ok" is booked as delivered: without the flag it would be given twice.
            new Reply("burn flag write fails", "{\"sn\":\"SN-5\",\"mac\":\"001122334455\"}", -1, "SN-5",
                    "00:11:22:33:44:55", "write:deviceid"),
            new Reply("empty sn", "{\"sn\":\"\",\"x\":\"1\"}", -1, null, null, null),
            new Reply("empty sn beside a mac", "{\"sn\":\"\",\"mac\":\"001122334455\"}", -1, null,
                    "00:11:22:33:44:55", null),
            new Reply("empty mac", "{\"mac\":\"\",\"xx\":1}", -1, null, null, null),
            // A driver that does not know a key name keeps its previous selection.
            new Reply("driver without the mac key", "{\"sn\":\"SN-6\",\"mac\":\"001122334455\"}", -1, "SN-6",
                    null, "unknown:mac"),
            new Reply("driver without the serial key", "{\"sn\":\"SN-7\",\"mac\":\"001122334455\"}", -1, null,
                    "00:11:22:33:44:55", "unknown:usid"),
            new Reply("driver without the burn flag key", "{\"sn\":\"SN-8\",\"mac\":\"001122334455\"}", -1,
                    "SN-8", "00:11:22:33:44:55", "unknown:deviceid"),
            new Reply("sn not a string", "{\"sn\":12345678}", -1, null, null, null),
            new Reply("sn of 32 characters", "{\"sn\":\"" + "S".repeat(32) + "\"}", -1, null, null, null),
            new Reply("sn of 31 characters", "{\"sn\":\"" + "S".repeat(31) + "\"}", 0, "S".repeat(31), null,
                    null),
            new Reply("mac of 11 digits", "{\"mac\":\"a1b2c3d4e5f\"}", -1, null, null, null),
            new Reply("mac too long for the buffer", "{\"mac\":\"" + "a".repeat(40) + "\"}", -1, null, null,
                    null),
        };
        for (Reply c : cases) {
            if (!freshStorage()) {
                return;
            }
            if (!fault(c.fault)) {
                continue;
            }
            eq(c.what + ": burn flag before", 0, patch.getBurnFlag());
            byte[] data = new byte[1024];
            frame(c.text, data);
            eq(c.what + ": result", c.result, patch.setRemoteInfo(data));
            eq(c.what + ": status", c.result == 0 ? "{\"status\":\"ok\"}" : "{\"status\":\"ng\"}", status(data));
            Map<String, String> keys = keys();
            eq(c.what + ": serial", c.serial, keys.get(SERIAL_KEY));
            eq(c.what + ": mac", c.mac, keys.get("mac"));
            eq(c.what + ": burn flag after", c.result == 0 ? 1 : 0, patch.getBurnFlag());
            if (!SUNXI) {
                // The storage is prepared once the reply parsed, whatever it holds.
                boolean parsed = c.result != -2 && c.text.length() >= 11;
                eq(c.what + ": attach handshake", parsed ? "1" : "", attachWritten());
            }
        }
    }

    /** A refused burn flag fails the exchange; the retry writes the keys again and sets it. */
    private static void burnFlagRetry() throws Exception {
        if (!freshStorage()) {
            return;
        }
        String reply = "{\"sn\":\"SN-RETRY\",\"mac\":\"00aabbccddee\"}";
        fault("write:deviceid");
        byte[] data = new byte[514];
        frame(reply, data);
        eq("refused burn flag: result", -1, patch.setRemoteInfo(data));
        eq("refused burn flag: status", "{\"status\":\"ng\"}", status(data));
        eq("refused burn flag: flag", 0, patch.getBurnFlag());
        // Fresh storage, so that what the retry leaves is its own writing.
        if (!freshStorage()) {
            return;
        }
        frame(reply, data);
        eq("retry: result", 0, patch.setRemoteInfo(data));
        eq("retry: status", "{\"status\":\"ok\"}", status(data));
        eq("retry: keys written again", Map.of(SERIAL_KEY, "SN-RETRY", "mac", "00:aa:bb:cc:dd:ee"), keys());
        eq("retry: flag", 1, patch.getBurnFlag());
    }

    /** A flag that the storage stores but will not read back counts as absent. */
    private static void burnFlagUnreadable() throws Exception {
        if (!freshStorage()) {
            return;
        }
        byte[] data = new byte[514];
        frame("{\"sn\":\"SN-FLAG\"}", data);
        eq("provisioned: result", 0, patch.setRemoteInfo(data));
        eq("provisioned: flag", 1, patch.getBurnFlag());
        fault(SUNXI ? "read:deviceid" : "unknown:deviceid");
        eq("flag unreadable", 0, patch.getBurnFlag());
        clearFaults();
        eq("flag readable again", 1, patch.getBurnFlag());
    }

    private static void framing() throws Exception {
        if (!freshStorage()) {
            return;
        }
        byte[] zero = filled(514, (byte) 0);
        eq("zero length: result", -1, patch.setRemoteInfo(zero));
        eq("zero length: status", "{\"status\":\"ng\"}", status(zero));

        // A larger array works, and what follows the status stays as it was.
        byte[] large = filled(2048, (byte) 0x77);
        eq("large array: frame length", 34, frame("{\"sn\":\"SN-BIGGER-ONE\"}", large));
        byte[] tail = Arrays.copyOfRange(large, 18, 2048);
        eq("large array: result", 0, patch.setRemoteInfo(large));
        eq("large array: status", "{\"status\":\"ok\"}", status(large));
        eq("large array: rest of the request kept", tail, Arrays.copyOfRange(large, 18, 2048));

        // A framed length beyond the array is refused before anything is copied.
        if (!freshStorage()) {
            return;
        }
        byte[] whole = new byte[514];
        frame("{\"sn\":\"SN-CUT\",\"mac\":\"001122334455\"}", whole);
        byte[] cut = Arrays.copyOf(whole, 20);
        eq("frame longer than the array: result", -1, patch.setRemoteInfo(cut));
        eq("frame longer than the array: status", "{\"status\":\"ng\"}", status(cut));
        eq("frame longer than the array: nothing stored", Map.of(), keys());

        byte[] tiny = {0x00, 0x10, 1, 2, 3, 4, 5, 6, 7, 8};
        eq("array without room for a status: result", -1, patch.setRemoteInfo(tiny));
        eq("array without room for a status: untouched", new byte[] {0x00, 0x10, 1, 2, 3, 4, 5, 6, 7, 8}, tiny);

        // More than the 512-byte work buffer, in an array that would hold it.
        byte[] over = new byte[1024];
        byte[] text = new byte[528];
        Arrays.fill(text, (byte) ' ');
        byte[] sn = "{\"sn\":\"SN-OVER\"}".getBytes(StandardCharsets.US_ASCII);
        System.arraycopy(sn, 0, text, 0, sn.length);
        over[0] = 0x02;
        over[1] = 0x10;
        System.arraycopy(seal(text), 0, over, 2, 528);
        eq("frame over 512 bytes: result", -1, patch.setRemoteInfo(over));
        eq("frame over 512 bytes: status", "{\"status\":\"ng\"}", status(over));
        eq("frame over 512 bytes: nothing stored", Map.of(), keys());

        // 512 opened bytes with no zero among them.
        byte[] nozero = new byte[514];
        byte[] letters = new byte[512];
        Arrays.fill(letters, (byte) 'a');
        nozero[0] = 0x02;
        nozero[1] = 0x00;
        System.arraycopy(seal(letters), 0, nozero, 2, 512);
        eq("512 letters: result", -2, patch.setRemoteInfo(nozero));
        eq("512 letters: status", "{\"status\":\"ng\"}", status(nozero));
    }

    // ---- a whole exchange with the provisioning server ----------------------

    private static void exchange() throws Exception {
        if (!freshStorage()) {
            return;
        }
        String address = System.getenv("STB_TEST_SERVER_ADDRESS");
        Process server = new ProcessBuilder(System.getenv("STB_PROVISION_SERVER"), "--listen", address,
                "--requests", "1", "--timeout", "30", "--serial-prefix", "JT", "--first-mac", "02a0b00000fe")
                .redirectError(ProcessBuilder.Redirect.INHERIT)
                .start();
        try {
            BufferedReader said = new BufferedReader(
                    new InputStreamReader(server.getInputStream(), StandardCharsets.US_ASCII));
            String first = said.readLine();
            ok("provisioning server listens on " + address + ": " + first,
                    ("listening on " + address + ":8080").equals(first));
            eq("exchange: burn flag before", 0, patch.getBurnFlag());
            byte[] data = new byte[514];
            int n = patch.getLocalInfo(data, 0);
            ok("exchange: report sealed", n > 2);
            HttpURLConnection c = (HttpURLConnection) new URL(
                    "http://" + address + ":8080/systemcms/api/modify").openConnection();
            c.setRequestMethod("POST");
            c.setDoOutput(true);
            c.setConnectTimeout(5000);
            c.setReadTimeout(5000);
            try (OutputStream out = c.getOutputStream()) {
                out.write(data, 0, n);
            }
            eq("exchange: HTTP status", 200, c.getResponseCode());
            byte[] reply;
            try (InputStream in = c.getInputStream()) {
                reply = in.readAllBytes();
            }
            eq("exchange: server's reply", "{\"sn\":\"JT000001\",\"mac\":\"02a0b00000fe\"}",
                    open(Arrays.copyOfRange(reply, 2, reply.length)));
            byte[] io = Arrays.copyOf(reply, 514);
            eq("exchange: setRemoteInfo", 0, patch.setRemoteInfo(io));
            eq("exchange: status", "{\"status\":\"ok\"}", status(io));
            Map<String, String> keys = keys();
            eq("exchange: serial stored", "JT000001", keys.get(SERIAL_KEY));
            eq("exchange: MAC stored", "02:a0:b0:00:00:fe", keys.get("mac"));
            eq("exchange: burn flag after", 1, patch.getBurnFlag());
            ok("provisioning server ends after its one exchange", server.waitFor(10, TimeUnit.SECONDS));
            eq("provisioning server exit", 0, server.exitValue());
        } finally {
            server.destroyForcibly();
            server.waitFor();
        }
    }

    private static void burnFlagLog() throws IOException {
        Files.deleteIfExists(LOG);
        patch.getBurnFlag();
        byte[] data = new byte[514];
        patch.getLocalInfo(data, 2);
        List<String> lines = Files.exists(LOG) ? Files.readAllLines(LOG) : List.of();
        String cls = SUNXI ? "AwrPatch" : "AmlPatch";
        String burn = "4 <TAVDEBUG csvc: Java_com_pell_tavservice_Interface_" + cls
                + "_getBurnFlag : 129>\tgetBurnFlag 000!";
        eq("getBurnFlag logs its call (sunxi only)", SUNXI, lines.contains(burn));
        String info = "4 <TAVDEBUG csvc: Java_com_pell_tavservice_Interface_" + cls
                + "_getLocalInfo : 30>\trequestInfo: {\"customer\":\"Pell\"";
        eq("getLocalInfo logs the report (unifykeys only)", !SUNXI,
                lines.stream().anyMatch(l -> l.startsWith(info)));
    }

    // ---- the envelope, as the server has it ------------------------------

    private static SecretKeySpec key() {
        String hex = System.getenv("STB_TEST_ENVELOPE_KEY");
        byte[] k = new byte[hex.length() / 2];
        for (int i = 0; i < k.length; i++) {
            k[i] = (byte) Integer.parseInt(hex.substring(2 * i, 2 * i + 2), 16);
        }
        return new SecretKeySpec(k, "AES");
    }

    private static byte[] seal(byte[] text) throws Exception {
        byte[] padded = Arrays.copyOf(text, (text.length + 15) / 16 * 16);
        Cipher c = Cipher.getInstance("AES/ECB/NoPadding");
        c.init(Cipher.ENCRYPT_MODE, key());
        return c.doFinal(padded);
    }

    private static String open(byte[] sealed) throws Exception {
        Cipher c = Cipher.getInstance("AES/ECB/NoPadding");
        c.init(Cipher.DECRYPT_MODE, key());
        byte[] plain = c.doFinal(sealed);
        int end = 0;
        while (end < plain.length && plain[end] != 0) {
            end++;
        }
        return new String(plain, 0, end, StandardCharsets.ISO_8859_1);
    }

    /** Frames the sealed text into the start of data; returns the frame's length. */
    private static int frame(String text, byte[] data) throws Exception {
        byte[] sealed = seal(text.getBytes(StandardCharsets.ISO_8859_1));
        data[0] = (byte) (sealed.length >> 8);
        data[1] = (byte) sealed.length;
        System.arraycopy(sealed, 0, data, 2, sealed.length);
        return sealed.length + 2;
    }

    /** The opened status frame at the start of data, or what is wrong with it. */
    private static String status(byte[] data) throws Exception {
        if (data[0] != 0 || data[1] != 0x10) {
            return String.format("bad frame %02x %02x", data[0], data[1]);
        }
        return open(Arrays.copyOfRange(data, 2, 18));
    }

    // ---- the box root and the key storage stand-ins -----------------------

    private static void prepareRoot() throws IOException {
        if (Files.exists(ROOT)) {
            try (Stream<Path> all = Files.walk(ROOT)) {
                all.sorted(Comparator.reverseOrder()).forEach(p -> p.toFile().delete());
            }
        }
        write("system/build.prop", PROPS);
        write("sys/class/net/eth0/address", "AA:BB:CC:DD:EE:0F\n");
        if (SUNXI) {
            write("sys/class/sunxi_info/sys_info", "sunxi_platform : sun8iw7p1\nsunxi_chipid : 0123abcd\n");
        } else {
            write("proc/cpuinfo", "Hardware\t: Amlogic\nSerial\t\t: 0123abcd\n");
        }
    }

    /** Empty key storage; false (a failed check) when it cannot be had. */
    private static boolean freshStorage() throws Exception {
        clearFaults();
        if (SUNXI) {
            Files.deleteIfExists(ROOT.resolve("data/sst/entries"));
            return true;
        }
        stopDriver();
        Path state = ROOT.resolve("unifykeys-state");
        Files.deleteIfExists(state.resolve("keys"));
        Files.deleteIfExists(state.resolve("attach.written"));
        write("unifykeys-state/attach", "yes");
        Path mount = ROOT.resolve("sys/class/unifykeys");
        Files.createDirectories(mount);
        String program = System.getenv("STB_UNIFYKEYS_DOUBLE");
        driver = new ProcessBuilder(program, "--state", state.toString(), "--timeout", "300", mount.toString())
                .redirectError(ProcessBuilder.Redirect.INHERIT)
                .start();
        BufferedReader out = new BufferedReader(
                new InputStreamReader(driver.getInputStream(), StandardCharsets.US_ASCII));
        boolean mounted = "ready".equals(out.readLine());
        ok("unifykeys driver double mounted over " + mount + " (" + program + ")", mounted);
        return mounted;
    }

    private static void stopDriver() throws InterruptedException {
        if (driver == null) {
            return;
        }
        driver.destroy();
        if (!driver.waitFor(10, TimeUnit.SECONDS)) {
            driver.destroyForcibly();
            driver.waitFor();
        }
        driver = null;
    }

    /** What the unifykeys driver double was written on its attach node. */
    private static String attachWritten() throws IOException {
        Path written = ROOT.resolve("unifykeys-state/attach.written");
        return Files.exists(written) ? Files.readString(written, StandardCharsets.ISO_8859_1) : "";
    }

    /**
     * Makes the key storage fail: "write:NAME" refuses writes of storage name NAME, "read:NAME"
     * refuses its reads (libsst), "unknown:NAME" leaves NAME out of the driver's key table
     * (unifykeys). False when the fault does not apply to this build.
     */
    private static boolean fault(String fault) throws IOException {
        if (fault == null) {
            return true;
        }
        String kind = fault.substring(0, fault.indexOf(':'));
        String name = fault.substring(fault.indexOf(':') + 1);
        switch (kind) {
            case "write":
                write(SUNXI ? "data/sst/fail_write" : "unifykeys-state/fail_write", name + "\n");
                return true;
            case "read":
                if (SUNXI) {
                    write("data/sst/fail_read", name + "\n");
                }
                return SUNXI;
            case "unknown":
                if (!SUNXI) {
                    StringBuilder table = new StringBuilder();
                    for (String known : new String[] {"usid", "mac", "deviceid"}) {
                        if (!known.equals(name)) {
                            table.append(known).append('\n');
                        }
                    }
                    write("unifykeys-state/key_table", table.toString());
                }
                return !SUNXI;
            default:
                throw new IllegalArgumentException(fault);
        }
    }

    private static void clearFaults() throws IOException {
        for (String file : SUNXI ? new String[] {"data/sst/fail_write", "data/sst/fail_read"}
                : new String[] {"unifykeys-state/fail_write", "unifykeys-state/key_table"}) {
            Files.deleteIfExists(ROOT.resolve(file));
        }
    }

    /** What the key storage holds, the burn flag left out. */
    private static Map<String, String> keys() throws IOException {
        Map<String, String> keys = new HashMap<>();
        if (SUNXI) {
            Path entries = ROOT.resolve("data/sst/entries");
            if (Files.exists(entries)) {
                for (String line : Files.readAllLines(entries, StandardCharsets.ISO_8859_1)) {
                    int eq = line.indexOf('=');
                    keys.put(line.substring(0, eq), line.substring(eq + 1));
                }
            }
        } else {
            Path file = ROOT.resolve("unifykeys-state/keys");
            if (Files.exists(file)) {
                for (String line : Files.readAllLines(file, StandardCharsets.ISO_8859_1)) {
                    String[] parts = line.split(" ");
                    keys.put(unhex(parts[0]), unhex(parts[1]));
                }
            }
        }
        keys.remove("deviceid");
        return keys;
    }

    private static String unhex(String hex) {
        if (hex.equals("-")) {
            return "";
        }
        byte[] b = new byte[hex.length() / 2];
        for (int i = 0; i < b.length; i++) {
            b[i] = (byte) Integer.parseInt(hex.substring(2 * i, 2 * i + 2), 16);
        }
        return new String(b, StandardCharsets.ISO_8859_1);
    }

    private static void write(String boxPath, String content) throws IOException {
        Path p = ROOT.resolve(boxPath);
        Files.createDirectories(p.getParent());
        Files.write(p, content.getBytes(StandardCharsets.ISO_8859_1));
    }

    private static byte[] filled(int n, byte b) {
        byte[] a = new byte[n];
        Arrays.fill(a, b);
        return a;
    }
}
