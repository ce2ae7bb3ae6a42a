package stb.keybridge.demo;

import com.example.tavlaucher.KeyJni.myKeyJni;

/**
 * The launcher of the virtual box: opens the key bridge and prints every key
 * delivered to {@link #output(int)} with its name.
 *
 * <p>Usage: {@code Launcher [--keys N] [--seconds S]}. It prints
 * "launcher: listening" once the bridge runs, then one "launcher: key CODE
 * NAME" line per key, and closes the bridge after N keys (or after S
 * seconds, 10 by default). The exit status is 0 when N keys came (or no N
 * was asked for), 1 otherwise.
 */
public final class Launcher {
    private int received;

    /** Called by the bridge on its reader thread. */
    public void output(int code) {
        System.out.println("launcher: key " + code + " " + KeyNames.of(code));
        synchronized (this) {
            received++;
            notifyAll();
        }
    }

    private synchronized boolean await(int keys, long deadline) throws InterruptedException {
        for (long now = System.currentTimeMillis(); (keys <= 0 || received < keys) && now < deadline;
                now = System.currentTimeMillis()) {
            wait(deadline - now);
        }
        return keys <= 0 || received >= keys;
    }

    public static void main(String[] args) throws InterruptedException {
        int keys = 0;
        int seconds = 10;
        for (int i = 0; i + 1 < args.length; i += 2) {
            if (args[i].equals("--keys")) {
                keys = Integer.parseInt(args[i + 1]);
            } else if (args[i].equals("--seconds")) {
                seconds = Integer.parseInt(args[i + 1]);
            }
        }
        Launcher launcher = new Launcher();
        int opened = myKeyJni.OpenKey(launcher);
        if (opened != 0) {
            System.out.println("launcher: OpenKey failed (" + opened + ")");
            System.exit(1);
        }
        System.out.println("launcher: listening");
        boolean complete = launcher.await(keys, System.currentTimeMillis() + seconds * 1000L);
        int closed = myKeyJni.CloseKey();
        synchronized (launcher) {
            System.out.println("launcher: CloseKey = " + closed + ", " + launcher.received + " keys"
                    + (complete ? "" : " (expected " + keys + ")"));
        }
        System.exit(complete && closed == 0 ? 0 : 1);
    }
}
