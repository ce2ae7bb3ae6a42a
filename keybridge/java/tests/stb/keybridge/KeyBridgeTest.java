package stb.keybridge;

import static stb.keybridge.InputDevice.EV_MSC;
import static stb.keybridge.InputDevice.held;
import static stb.keybridge.InputDevice.press;
import static stb.keybridge.InputDevice.record;
import static stb.keybridge.InputDevice.release;
import static stb.keybridge.InputDevice.repeat;
import static stb.keybridge.InputDevice.syn;
import static stb.keybridge.InputDevice.tap;

import com.example.tavlaucher.KeyJni.myKeyJni;
import java.io.IOException;
import java.lang.ref.WeakReference;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import java.util.stream.Stream;
import stb.testing.Expect;

/**
 * The key bridge in a real JVM: records written into the sandbox's input
 * device reach a launcher's output(int) through the filter.
 */
public final class KeyBridgeTest {
    static final int ENTER = 28;
    static final int KP6 = 77;
    static final int UP = 103;
    static final int PAGEUP = 104;
    static final int LEFT = 105;
    static final int RIGHT = 106;
    static final int END = 107;
    static final int DOWN = 108;
    static final int POWER = 116;
    static final int MENU = 139;
    /** KEY_F24: pressed after each case; once it arrived, the reader has seen everything before it. */
    static final int FENCE = 194;

    static InputDevice device;

    @SafeVarargs
    static List<byte[]> seq(List<byte[]>... parts) {
        List<byte[]> out = new ArrayList<>();
        for (List<byte[]> p : parts) {
            out.addAll(p);
        }
        return out;
    }

    static List<byte[]> of(byte[]... records) {
        return List.of(records);
    }

    record Case(String what, List<byte[]> records, List<Integer> expected) {}

    static final Case[] FILTER = {
        new Case("records before any press", seq(of(release(UP), syn(), repeat(KP6)), held(LEFT, 12)), List.of()),
        new Case("tap of KEY_ENTER", tap(ENTER), List.of(ENTER)),
        new Case("KEY_ENTER held with autorepeat", seq(of(press(ENTER)), held(ENTER, 12), of(release(ENTER), syn())),
                List.of(ENTER)),
        new Case("KEY_PAGEUP and KEY_END", seq(tap(PAGEUP), held(PAGEUP, 6), tap(END), held(END, 6)),
                List.of(PAGEUP, END)),
        new Case("KEY_UP press, SYN_REPORT, release", of(press(UP), syn(), release(UP)), List.of()),
        new Case("tap of KEY_UP: 103 on the second SYN_REPORT", tap(UP), List.of(UP)),
        new Case("KEY_LEFT held: every third non-press record",
                seq(of(press(LEFT)), held(LEFT, 9), of(release(LEFT), syn())), List.of(LEFT, LEFT, LEFT)),
        new Case("taps of KEY_RIGHT and KEY_DOWN", seq(tap(RIGHT), tap(DOWN)), List.of(RIGHT, DOWN)),
        new Case("records of other types pace too",
                of(press(DOWN), record(EV_MSC, 4, 7), record(EV_MSC, 4, 7), record(EV_MSC, 4, 7)), List.of(DOWN)),
        new Case("a press ends the pacing", seq(of(press(UP), syn()), tap(PAGEUP), held(PAGEUP, 6)),
                List.of(PAGEUP)),
        new Case("tap of KEY_KP6", tap(KP6), List.of()),
        new Case("KEY_KP6 with 10 non-press records", seq(of(press(KP6)), held(KP6, 10)), List.of()),
        new Case("KEY_KP6 held for 11 non-press records", seq(of(press(KP6)), held(KP6, 11)), List.of(KP6)),
        new Case("KEY_KP6 held long: once", seq(of(press(KP6)), held(KP6, 40)), List.of(KP6)),
        new Case("KEY_KP6 tap, then 11 records of any kind", seq(tap(KP6), held(UP, 8)), List.of(KP6)),
        new Case("next press re-arms KEY_KP6",
                seq(of(press(KP6)), held(KP6, 11), of(press(KP6)), held(KP6, 11)), List.of(KP6, KP6)),
        new Case("another press before the 11th record", seq(of(press(KP6)), held(KP6, 5), tap(ENTER), held(KP6, 10)),
                List.of(ENTER)),
    };

    /** Runs each case on a fresh reader and compares what output received. */
    static void filterTable() throws Exception {
        for (Case c : FILTER) {
            RecordingLauncher target = new RecordingLauncher();
            Expect.eq(c.what() + ": OpenKey", 0, myKeyJni.OpenKey(target));
            device.write(seq(c.records(), tap(FENCE)));
            Expect.ok(c.what() + ": fence arrived", target.await(FENCE));
            List<Integer> expected = new ArrayList<>(c.expected());
            expected.add(FENCE);
            Expect.eq(c.what(), expected, target.codes());
            Expect.eq(c.what() + ": CloseKey", 0, myKeyJni.CloseKey());
        }
    }

    static List<String> logLines(Path log) throws IOException {
        return Files.exists(log) ? Files.readAllLines(log, StandardCharsets.UTF_8) : List.of();
    }

    /** The log lines of OpenKey and of every press, held-back presses included. */
    static void logLines() throws Exception {
        Path log = Paths.get(System.getenv("STB_LOG_FILE"));
        Files.deleteIfExists(log);
        RecordingLauncher target = new RecordingLauncher();
        Expect.eq("OpenKey for the log", 0, myKeyJni.OpenKey(target));
        device.write(seq(tap(UP), tap(FENCE)));
        Expect.ok("log: fence arrived", target.await(FENCE));
        Expect.eq("log: CloseKey", 0, myKeyJni.CloseKey());
        List<String> lines = logLines(log);
        String open = "4 <TAVDEBUG myKey: Java_com_example_tavlaucher_KeyJni_myKeyJni_OpenKey : 177>\t"
                + " kbd_Open()-> fd_kbd = ";
        Expect.ok("OpenKey line with its descriptor: " + lines,
                lines.size() == 3 && lines.get(0).startsWith(open) && lines.get(0).endsWith(" /n")
                        && Integer.parseInt(lines.get(0).substring(open.length(), lines.get(0).length() - 3)) > 0);
        Expect.eq("press lines", List.of("4 <TAVDEBUG myKey: keyboardinput : 143>\tt.code= 103",
                "4 <TAVDEBUG myKey: keyboardinput : 143>\tt.code= 194"), lines.subList(1, lines.size()));
    }

    /** A launcher whose output throws for KEY_ENTER. */
    public static final class Throwing extends RecordingLauncher {
        @Override
        public void output(int code) {
            super.output(code);
            if (code == ENTER) {
                throw new IllegalStateException("launcher rejects KEY_ENTER (the test expects this trace)");
            }
        }
    }

    static void throwingOutput() throws Exception {
        Throwing target = new Throwing();
        Expect.eq("throwing target: OpenKey", 0, myKeyJni.OpenKey(target));
        device.write(seq(tap(ENTER), tap(ENTER), tap(FENCE)));
        Expect.ok("keys after an exception still come", target.await(FENCE));
        Expect.eq("throwing target", List.of(ENTER, ENTER, FENCE), target.codes());
        Expect.eq("throwing target: CloseKey", 0, myKeyJni.CloseKey());
    }

    /** A second OpenKey takes over: keys go to the new target only, once each. */
    static void secondOpenKey() throws Exception {
        RecordingLauncher first = new RecordingLauncher();
        RecordingLauncher second = new RecordingLauncher();
        Expect.eq("first OpenKey", 0, myKeyJni.OpenKey(first));
        Expect.eq("second OpenKey", 0, myKeyJni.OpenKey(second));
        device.write(seq(tap(ENTER), tap(PAGEUP), tap(FENCE)));
        Expect.ok("second target: fence arrived", second.await(FENCE));
        Expect.eq("second target", List.of(ENTER, PAGEUP, FENCE), second.codes());
        Expect.eq("first target", List.of(), first.codes());
        Expect.eq("CloseKey after two OpenKey", 0, myKeyJni.CloseKey());
        Expect.eq("CloseKey again", -1, myKeyJni.CloseKey());
    }

    /**
     * A launcher that calls the bridge from output: KEY_POWER closes it,
     * KEY_MENU opens it again for {@code successor}.
     */
    public static final class SelfServing extends RecordingLauncher {
        final RecordingLauncher successor = new RecordingLauncher();
        volatile int result = 1;

        @Override
        public void output(int code) {
            if (code == POWER) {
                result = myKeyJni.CloseKey();
            } else if (code == MENU) {
                result = myKeyJni.OpenKey(successor);
            }
            super.output(code);
        }
    }

    /** CloseKey and OpenKey on the reader thread itself take effect once output returns. */
    static void callsFromOutput() throws Exception {
        SelfServing closing = new SelfServing();
        Expect.eq("closing target: OpenKey", 0, myKeyJni.OpenKey(closing));
        device.write(seq(tap(POWER), tap(ENTER)));
        Expect.ok("closing target: KEY_POWER arrived", closing.await(POWER));
        Expect.eq("CloseKey from output", 0, closing.result);
        Thread reader = closing.caller();
        reader.join(1000);
        Expect.ok("reader ended after CloseKey from output", !reader.isAlive());
        Expect.eq("no key after CloseKey from output", List.of(POWER), closing.codes());
        Expect.eq("CloseKey after CloseKey from output", -1, myKeyJni.CloseKey());
        device.reopen();  // drops the keys nobody read

        SelfServing handing = new SelfServing();
        Expect.eq("handing target: OpenKey", 0, myKeyJni.OpenKey(handing));
        List<byte[]> after = new ArrayList<>();
        for (int i = 0; i < 20; i++) {
            after.addAll(tap(ENTER));
        }
        device.write(seq(tap(MENU), after, tap(FENCE)));
        Expect.ok("successor: fence arrived", handing.successor.await(FENCE));
        Expect.eq("OpenKey from output", 0, handing.result);
        Expect.eq("keys before the handover", List.of(MENU), handing.codes());
        Expect.eq("successor: every later key, once", 21, handing.successor.codes().size());
        Expect.eq("successor: CloseKey", 0, myKeyJni.CloseKey());
        reader = handing.caller();
        reader.join(1000);
        Expect.ok("first reader ended after the handover", !reader.isAlive());
    }

    static long closeKeyMillis(int expected, String what) {
        long t0 = System.nanoTime();
        int rc = myKeyJni.CloseKey();
        long ms = (System.nanoTime() - t0) / 1_000_000;
        Expect.eq(what + ": CloseKey", expected, rc);
        Expect.ok(what + ": CloseKey took " + ms + " ms", ms < 100);
        return ms;
    }

    static void closeKeyPrompt() throws Exception {
        closeKeyMillis(-1, "no OpenKey yet");

        Expect.eq("null target: OpenKey", 0, myKeyJni.OpenKey(null));
        closeKeyMillis(0, "null target");

        // A target without output(int): the reader ends without a message. The
        // join in CloseKey comes after the reader detached, which is where a
        // NoSuchMethodError left pending would reach the handler.
        List<Throwable> uncaught = new ArrayList<>();
        Thread.UncaughtExceptionHandler handler = Thread.getDefaultUncaughtExceptionHandler();
        Thread.setDefaultUncaughtExceptionHandler((t, e) -> {
            synchronized (uncaught) {
                uncaught.add(e);
            }
        });
        Expect.eq("target without output: OpenKey", 0, myKeyJni.OpenKey(new Object()));
        closeKeyMillis(0, "target without output");
        Thread.setDefaultUncaughtExceptionHandler(handler);
        synchronized (uncaught) {
            Expect.eq("target without output: nothing uncaught", List.of(), uncaught);
        }

        RecordingLauncher idle = new RecordingLauncher();
        Expect.eq("idle: OpenKey", 0, myKeyJni.OpenKey(idle));
        device.write(tap(FENCE));
        Expect.ok("idle: fence arrived", idle.await(FENCE));
        Thread.sleep(200);
        closeKeyMillis(0, "idle reader");
        Thread reader = idle.caller();
        reader.join(1000);
        Expect.ok("reader detached from the VM", !reader.isAlive());
        closeKeyMillis(-1, "CloseKey twice");

        RecordingLauncher busy = new RecordingLauncher();
        Expect.eq("busy: OpenKey", 0, myKeyJni.OpenKey(busy));
        final boolean[] stop = {false};
        Thread flood = new Thread(() -> {
            try {
                for (int i = 0; i < 5000 && !stopped(stop); i++) {
                    device.write(tap(ENTER));
                    Thread.sleep(1);
                }
            } catch (IOException | InterruptedException e) {
                throw new IllegalStateException(e);
            }
        });
        flood.start();
        Expect.ok("busy: keys arriving", busy.await(ENTER));
        Thread.sleep(50);
        closeKeyMillis(0, "reader with keys arriving");
        synchronized (stop) {
            stop[0] = true;
        }
        flood.join();
        device.reopen();  // drops the keys nobody read
    }

    static boolean stopped(boolean[] stop) {
        synchronized (stop) {
            return stop[0];
        }
    }

    /**
     * Descriptors of the kinds a session holds: the input device and pipes.
     * The JVM opens and closes files of its own at any time (more so on a
     * busy machine), so a count of every descriptor is no measure of a leak.
     */
    static long openDescriptors() throws IOException {
        Path dev = Paths.get(System.getenv("STB_ROOT"), "dev/input/event0").toRealPath();
        try (Stream<Path> fds = Files.list(Paths.get("/proc/self/fd"))) {
            return fds.filter(fd -> {
                try {
                    String target = Files.readSymbolicLink(fd).toString();
                    return target.startsWith("pipe:") || target.equals(dev.toString());
                } catch (IOException e) {
                    return false;  // closed while listed
                }
            }).count();
        }
    }

    /** Many sessions in a row leave no thread, descriptor or global reference behind. */
    static void manySessions() throws Exception {
        final int rounds = 100;
        long fdsBefore = openDescriptors();
        List<WeakReference<RecordingLauncher>> targets = new ArrayList<>();
        List<Thread> readers = new ArrayList<>();
        for (int i = 0; i < rounds; i++) {
            RecordingLauncher target = new RecordingLauncher();
            targets.add(new WeakReference<>(target));
            if (myKeyJni.OpenKey(target) != 0) {
                Expect.ok("OpenKey in round " + i, false);
                break;
            }
            device.write(tap(FENCE));
            if (!target.await(FENCE)) {
                Expect.ok("key in round " + i, false);
            }
            readers.add(target.caller());
            if (myKeyJni.CloseKey() != 0) {
                Expect.ok("CloseKey in round " + i, false);
            }
        }
        int alive = 0;
        for (Thread t : readers) {
            t.join(1000);
            alive += t.isAlive() ? 1 : 0;
        }
        Expect.eq("reader threads seen", rounds, readers.size());
        Expect.eq("reader threads still attached", 0, alive);
        Expect.eq("open descriptors after " + rounds + " sessions", fdsBefore, openDescriptors());
        readers.clear();
        int kept = rounds;
        for (int i = 0; i < 50 && kept > 0; i++) {
            System.gc();
            Thread.sleep(20);
            kept = 0;
            for (WeakReference<RecordingLauncher> w : targets) {
                kept += w.get() != null ? 1 : 0;
            }
        }
        Expect.eq("targets still held by global references", 0, kept);
    }

    public static void main(String[] args) throws Exception {
        device = new InputDevice(Paths.get(System.getenv("STB_ROOT")));
        filterTable();
        logLines();
        throwingOutput();
        secondOpenKey();
        closeKeyPrompt();
        callsFromOutput();
        manySessions();
        device.close();
        Expect.finish();
    }
}
