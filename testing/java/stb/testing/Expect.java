package stb.testing;

import java.util.Arrays;
import java.util.Objects;

/**
 * The few checks our JVM tests need. Each check counts as passed or failed;
 * {@link #finish()} prints the tally on the closing line and exits non-zero
 * when anything failed, so CTest sees the result.
 */
public final class Expect {
    private static int passed;
    private static int failed;

    private Expect() {}

    public static void ok(String what, boolean condition) {
        if (condition) {
            passed++;
        } else {
            failed++;
            System.out.println("FAIL " + what);
        }
    }

    public static void eq(String what, Object expected, Object actual) {
        boolean same = (expected instanceof byte[] && actual instanceof byte[])
                ? Arrays.equals((byte[]) expected, (byte[]) actual)
                : Objects.equals(expected, actual);
        if (!same) {
            System.out.println("FAIL " + what + ": expected " + show(expected) + ", got " + show(actual));
            failed++;
        } else {
            passed++;
        }
    }

    public static void eq(String what, long expected, long actual) {
        eq(what, (Object) expected, (Object) actual);
    }

    private static String show(Object o) {
        if (o instanceof byte[]) {
            StringBuilder sb = new StringBuilder();
            for (byte b : (byte[]) o) {
                sb.append(String.format("%02x", b & 0xff));
            }
            return sb.toString();
        }
        if (o instanceof int[]) {
            return Arrays.toString((int[]) o);
        }
        return String.valueOf(o);
    }

    /** Prints "N passed, N failed" and ends the JVM with the verdict. */
    public static void finish() {
        System.out.println(passed + " passed, " + failed + " failed");
        System.exit(failed == 0 && passed > 0 ? 0 : 1);
    }
}
