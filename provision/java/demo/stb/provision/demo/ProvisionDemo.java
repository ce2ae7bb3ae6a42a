package stb.provision.demo;

import java.io.ByteArrayOutputStream;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.HttpURLConnection;
import java.net.URL;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.Arrays;

/**
 * The provisioning application of the virtual box: one whole exchange with the
 * provisioning server through the natives of one build.
 * Usage: ProvisionDemo sunxi|unifykeys SERVER_URL STATUS_FILE [lose-first-reply]
 * With lose-first-reply the first answer is thrown away, as if lost on its way
 * back, and the box asks again with a report sealed anew, as its retry does.
 */
public final class ProvisionDemo {
    private ProvisionDemo() {}

    public static void main(String[] args) throws Exception {
        Patch patch = Patch.of(args[0].equals("sunxi"));
        String cls = args[0].equals("sunxi") ? "AwrPatch" : "AmlPatch";
        boolean loseFirst = args.length > 3 && args[3].equals("lose-first-reply");
        if (args.length > 3 && !loseFirst) {
            System.err.println("ProvisionDemo: unknown fourth argument " + args[3] + " (lose-first-reply?)");
            System.exit(2);
        }
        System.out.println(cls + ".getBurnFlag() before: " + patch.getBurnFlag());

        byte[] reply = exchange(patch, cls, args[1]);
        if (loseFirst) {
            System.out.println("reply lost on the way: " + reply.length + " bytes thrown away; asking again");
            reply = exchange(patch, cls, args[1]);
        }
        byte[] io = new byte[514];
        System.arraycopy(reply, 0, io, 0, Math.min(reply.length, io.length));
        int result = patch.setRemoteInfo(io);
        System.out.println(cls + ".setRemoteInfo(reply) = " + result);
        Files.write(Paths.get(args[2]), Arrays.copyOf(io, 18));

        System.out.println(cls + ".getBurnFlag() after: " + patch.getBurnFlag());
        System.exit(result == 0 ? 0 : 1);
    }

    /** Seals the report, posts it and gives the server's answer, whatever its HTTP status. */
    private static byte[] exchange(Patch patch, String cls, String url) throws Exception {
        byte[] data = new byte[514];
        int n = patch.getLocalInfo(data, 0);
        System.out.println(cls + ".getLocalInfo(data, 0) = " + n + " (framed sealed report)");
        if (n <= 0) {
            System.exit(1);
        }
        return post(url, Arrays.copyOf(data, n));
    }

    private static byte[] post(String url, byte[] body) throws Exception {
        HttpURLConnection c = (HttpURLConnection) new URL(url).openConnection();
        c.setRequestMethod("POST");
        c.setDoOutput(true);
        c.setConnectTimeout(5000);
        c.setReadTimeout(5000);
        c.setRequestProperty("Accept", "Agent-Corvane");
        try (OutputStream out = c.getOutputStream()) {
            out.write(body);
        }
        int status = c.getResponseCode();
        // A refusal's answer is sealed too: the box hands it to the library like any other.
        ByteArrayOutputStream got = new ByteArrayOutputStream();
        try (InputStream in = status >= 400 ? c.getErrorStream() : c.getInputStream()) {
            if (in != null) {
                in.transferTo(got);
            }
        }
        System.out.println("server replied HTTP " + status + " with " + got.size() + " bytes");
        return got.toByteArray();
    }
}
