package stb.frontpanel.demo;

import com.example.jni.TestJNI;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;

/**
 * The panel application of the virtual box: opens the front panel through
 * libfrontpanel (or the library named by --library) and obeys one command a
 * line on standard input, printing what each call gave:
 *   write TEXT | time REQUEST | sleep | status N | close
 * Input ending counts as close.
 */
public final class PanelApp {
    private PanelApp() {}

    private static void say(String line) {
        System.out.println("panel app: " + line);
        System.out.flush();
    }

    public static void main(String[] args) throws IOException {
        String library = args.length == 2 && args[0].equals("--library") ? args[1] : "frontpanel";
        System.loadLibrary(library);
        int opened = TestJNI.Open();
        say("Open = " + opened + (opened == 1 ? " (panel and input device open, key reader running)" : ""));
        if (opened != 1) {
            System.exit(1);
        }
        BufferedReader in = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8));
        for (String line; (line = in.readLine()) != null; ) {
            String[] w = line.trim().split(" ", 2);
            String arg = w.length > 1 ? w[1] : "";
            switch (w[0]) {
                case "write":
                    say("Write \"" + arg + "\" = " + TestJNI.Write(arg.toCharArray()));
                    break;
                case "time":
                    say("Time(0, " + arg + ") = " + TestJNI.Time(0, Integer.parseInt(arg)));
                    break;
                case "sleep":
                    say("Sleep = " + TestJNI.Sleep());
                    break;
                case "status":
                    TestJNI.setCurrentStatus(Integer.parseInt(arg));
                    say("setCurrentStatus(" + arg + "): the \"_\" key is now "
                            + (Integer.parseInt(arg) != 0 ? "MENU" : "BACK"));
                    break;
                case "close":
                    say("Colse = " + TestJNI.Colse());
                    return;
                default:
                    say("unknown command " + w[0]);
            }
        }
        say("Colse = " + TestJNI.Colse());
    }
}
