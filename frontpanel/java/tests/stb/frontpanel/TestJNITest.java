package stb.frontpanel;

import com.example.jni.TestJNI;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Comparator;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;

import static stb.testing.Expect.eq;
import static stb.testing.Expect.finish;
import static stb.testing.Expect.ok;

/**
 * com.example.jni.TestJNI against one front-panel library (FRONTPANEL_LIB),
 * the FD650 stand-in (FD650_STANDIN, its ioctl interposer preloaded into this
 * JVM) and a FIFO as the input device, under the box root STB_ROOT.
 */
public final class TestJNITest {
    private static final String LIB = System.getenv("FRONTPANEL_LIB");
    private static final boolean LITE = LIB.endsWith("_lite");
    private static final Path ROOT = Paths.get(System.getenv("STB_ROOT"));
    private static final Path LOG = Paths.get(System.getenv("STB_LOG_FILE"));
    private static final Path FIFO = ROOT.resolve("dev/input/event0");

    private static final int EV_SYN = 0;
    private static final int EV_KEY = 1;
    private static final int KEY_ENTER = 28;
    private static final int KEY_MENU = 139;
    private static final int KEY_BACK = 158;

    private TestJNITest() {}

    public static void main(String[] args) throws Exception {
        System.loadLibrary(LIB);
        if (args.length == 1 && args[0].equals("write-child")) {
            writeChild();
            return;
        }
        resetRoot();

        beforeOpen();
        InputDevice input = new InputDevice(FIFO);
        openWithoutPanelDevice();
        try (PanelStandIn panel = new PanelStandIn()) {
            openWithoutInputDevice(panel);
            eq("Open", 1, TestJNI.Open());
            writeFrames(panel);
            driverRequests(panel);
            underscoreKey(panel, input);
            colse(panel, input);
            logLines();
            standardOutput(panel);
        }
        finish();
    }

    private static void resetRoot() throws IOException {
        if (Files.exists(ROOT)) {
            try (Stream<Path> all = Files.walk(ROOT)) {
                for (Path p : (Iterable<Path>) all.sorted(Comparator.reverseOrder())::iterator) {
                    Files.delete(p);
                }
            }
        }
        Files.createDirectories(FIFO.getParent());
    }

    /** Descriptors of this process that are open on {@code target}. */
    private static int openCount(Path target) throws IOException {
        int n = 0;
        try (Stream<Path> fds = Files.list(Paths.get("/proc/self/fd"))) {
            for (Path fd : (Iterable<Path>) fds::iterator) {
                try {
                    if (Files.readSymbolicLink(fd).equals(target)) {
                        n++;
                    }
                } catch (IOException gone) {
                    // The listing's own descriptor, already closed.
                }
            }
        }
        return n;
    }

    private static long timedColse(int[] result) {
        long start = System.nanoTime();
        result[0] = TestJNI.Colse();
        return TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - start);
    }

    private static void beforeOpen() {
        eq("Read before Open", 1, TestJNI.Read());
        eq("AddStr", "HelloWorld from JNI !", TestJNI.AddStr());
        eq("Write before Open still reports the characters read", 1, TestJNI.Write("12".toCharArray()));
        eq("Sleep before Open fails at the system call", -1, TestJNI.Sleep());
        eq("Time before Open fails at the system call", -1, TestJNI.Time(0, 5));
        eq("Write of null", 0, TestJNI.Write(null));
        int[] r = new int[1];
        ok("Colse without Open returns at once", timedColse(r) < 100);
    }

    private static void openWithoutPanelDevice() throws IOException {
        Path fifo = FIFO.toRealPath();
        int before = openCount(fifo);
        eq("Open without the panel device", -1, TestJNI.Open());
        eq("the input device is left alone", before, openCount(fifo));
    }

    private static void openWithoutInputDevice(PanelStandIn panel) throws IOException {
        Path terminal = Paths.get(panel.terminal);
        Path aside = FIFO.resolveSibling("event0.aside");
        Files.move(FIFO, aside);
        eq("Open without the input device", -1, TestJNI.Open());
        eq("the panel device stays open", 1, openCount(terminal));
        int[] r = new int[1];
        ok("Colse after that Open returns at once", timedColse(r) < 100);
        eq("Colse closed the panel device", 0, openCount(terminal));
        Files.move(aside, FIFO);
    }

    private static String frame(int... bytes) {
        StringBuilder sb = new StringBuilder("frame");
        for (int b : bytes) {
            sb.append(String.format(" %02X", b));
        }
        return sb.toString();
    }

    private static void writeFrames(PanelStandIn panel) throws InterruptedException {
        Object[][] cases = {
            {"1234", frame(0x01, 0x01, 0x01, 0x01, 0x31, 0x32, 0x33, 0x34)},
            {"12345678", frame(0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38)},
            {"1234567890", frame(0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38)},
            {"123456", frame(0x01, 0x01, 0x01, 0x01, 0x31, 0x32, 0x33, 0x34)},
            {"\u0131", frame(0x01, 0x01, 0x01, 0x01, 0x31, 0x00, 0x00, 0x00)},
            {"A\u0142\u01FF\u4E2D\u00FF987", frame(0x41, 0x42, 0xFF, 0x2D, 0xFF, 0x39, 0x38, 0x37)},
            {"", frame(0x01, 0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00)},
        };
        for (Object[] c : cases) {
            String text = (String) c[0];
            eq("Write \"" + text + "\" result", 1, TestJNI.Write(text.toCharArray()));
            eq("Write \"" + text + "\" frame", c[1], panel.next());
        }
    }

    private static void driverRequests(PanelStandIn panel) throws Exception {
        panel.command("result 5");
        eq("stand-in answers 5", "result 5", panel.next());
        eq("Time result is the driver's", 5, TestJNI.Time(77, 1234));
        eq("Time request", "request 1234 2", panel.next());
        eq("Sleep result is the driver's", 5, TestJNI.Sleep());
        eq("Sleep request", "request 1 2", panel.next());
        eq("Time with a top-bit request", 5, TestJNI.Time(0, 0x80046502));
        eq("Time top-bit request as the driver sees it", "request 2147771650 2", panel.next());
        panel.command("result -1 5");
        eq("stand-in fails requests", "result -1", panel.next());
        eq("failed driver request", -1, TestJNI.Time(0, 9));
        eq("failed driver request seen", "request 9 2", panel.next());
    }

    private static void expectKeyStroke(String what, List<InputDevice.Record> r, int code) {
        if (r.size() != 4) {
            eq(what + ": records", 4, r.size());
            return;
        }
        String all = what + " " + r;
        ok(all + ": press", r.get(0).type == EV_KEY && r.get(0).code == code && r.get(0).value == 1);
        ok(all + ": sync", r.get(1).type == EV_SYN && r.get(1).code == 0 && r.get(1).value == 0);
        ok(all + ": release", r.get(2).type == EV_KEY && r.get(2).code == code && r.get(2).value == 0);
        ok(all + ": sync", r.get(3).type == EV_SYN && r.get(3).code == 0 && r.get(3).value == 0);
        ok(all + ": syncs carry their key's time",
                r.get(0).micros() == r.get(1).micros() && r.get(2).micros() == r.get(3).micros());
        ok(all + ": release not before press", r.get(0).micros() <= r.get(2).micros());
        long now = System.currentTimeMillis() * 1000;
        ok(all + ": time of day", Math.abs(now - r.get(0).micros()) < 5_000_000L);
    }

    private static void underscoreKey(PanelStandIn panel, InputDevice input) throws Exception {
        int[][] cases = {{0, KEY_BACK}, {1, KEY_MENU}, {-1, KEY_MENU}, {-123456, KEY_MENU}, {0, KEY_BACK}};
        for (int[] c : cases) {
            TestJNI.setCurrentStatus(c[0]);
            panel.send(0x5F, 0x00);
            expectKeyStroke("\"_\" after setCurrentStatus(" + c[0] + ")", input.take(4), c[1]);
        }
        panel.send(0x57, 0x01);
        expectKeyStroke("report 57 01", input.take(4), KEY_ENTER);
        panel.send(0x48, 0x00);
        ok("report 48 00 injects nothing", input.quiet(100));
    }

    private static void colse(PanelStandIn panel, InputDevice input) throws Exception {
        Path fifo = FIFO.toRealPath();
        Path terminal = Paths.get(panel.terminal);
        int[] r = new int[1];
        long ms = timedColse(r);
        ok("Colse ends the reader well under 100 ms (took " + ms + " ms)", ms < 100);
        eq("Colse result", 0, r[0]);
        eq("Colse closed the panel device", 0, openCount(terminal));
        // The test holds the FIFO once itself.
        eq(LITE ? "the lite Colse closes the input device" : "the full Colse leaves the input device open",
                LITE ? 1 : 2, openCount(fifo));
        // This report waits unread until the next Open starts a reader.
        panel.send(0x57, 0x00);
        ok("no key after Colse", input.quiet(100));
    }

    private static void logLines() throws IOException {
        List<String> lines = Files.exists(LOG) ? Files.readAllLines(LOG, StandardCharsets.UTF_8) : new ArrayList<>();
        if (LITE) {
            eq("the lite library logs nothing", "[]", lines.toString());
            return;
        }
        String tag = "4 pell_Digital\t";
        String[] expected = {
            " Java_com_example_jni_TestJNI_Read/n",
            " TestJNI_Open\\(\\)-> fd650_fd = -1 /n",
            " open fd650_fd error: No such file or directory",
            " TestJNI_Open\\(\\)-> fd650_fd = \\d+ /n",
            " TestJNI_Open\\(\\)-> fd_kbd = -1 /n",
            "Can not open keyboard input file",
            " TestJNI_Open\\(\\)-> fd650_fd = \\d+ /n",
            " TestJNI_Open\\(\\)-> fd_kbd = \\d+ /n",
        };
        int i = 0;
        for (; i < expected.length && i < lines.size(); i++) {
            ok("log line " + i + " \"" + lines.get(i) + "\" is \"" + expected[i] + "\"",
                    lines.get(i).matches(java.util.regex.Pattern.quote(tag) + expected[i]));
        }
        eq("log lines before the keys", expected.length, i);
        // Each of the seven key reports logs its read and its key byte.
        List<String> keys = lines.subList(Math.min(expected.length, lines.size()), lines.size());
        List<String> want = new ArrayList<>();
        for (int k = 0; k < 5; k++) {
            want.add(tag + "fd650_keyboard count: 2  ");
            want.add(tag + "fd650_keyboard : 95   down");
        }
        want.add(tag + "fd650_keyboard count: 2  ");
        want.add(tag + "fd650_keyboard : 87  up");
        want.add(tag + "fd650_keyboard count: 2  ");
        want.add(tag + "fd650_keyboard : 72   down");
        eq("reader log lines", want, keys);
    }

    /** A separate JVM writes to the display; its standard output is what the library printed. */
    private static void standardOutput(PanelStandIn panel) throws Exception {
        String java = ProcessHandle.current().info().command().orElse("java");
        ProcessBuilder pb = new ProcessBuilder(java, "-Xcheck:jni",
                "-Djava.library.path=" + System.getProperty("java.library.path"),
                "-cp", System.getProperty("java.class.path"), TestJNITest.class.getName(), "write-child");
        pb.environment().put("STB_LOG_FILE", ROOT.resolve("child.log").toString());
        pb.redirectError(ProcessBuilder.Redirect.INHERIT);
        Process child = pb.start();
        child.getOutputStream().close();
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        try (InputStream in = child.getInputStream()) {
            in.transferTo(out);
        }
        ok("the writing JVM ends", child.waitFor(30, TimeUnit.SECONDS));
        eq("the writing JVM's exit", 0, child.exitValue());
        String line = "\nupdate system time ok\r\n";
        eq(LITE ? "the lite library prints nothing" : "one line per frame written",
                LITE ? "" : line + line, out.toString(StandardCharsets.ISO_8859_1));
        // Its Open read the report that waited since Colse; its two frames came through.
        eq("child frame 1", frame(0x01, 0x01, 0x01, 0x01, 0x31, 0x32, 0x33, 0x34), panel.next());
        eq("child frame 2", frame(0x38, 0x37, 0x36, 0x35, 0x34, 0x33, 0x32, 0x31), panel.next());
    }

    /** Runs in the child JVM: no display line without an open panel, one per frame after. */
    private static void writeChild() {
        TestJNI.Write("0000".toCharArray());
        if (TestJNI.Open() != 1) {
            System.exit(3);
        }
        TestJNI.Write("1234".toCharArray());
        TestJNI.Write("87654321".toCharArray());
        TestJNI.Colse();
        System.exit(0);
    }
}
