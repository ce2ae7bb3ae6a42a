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
 * Usage: ProvisionDemo sunxi|unifykeys SERVER_URL STATUS_FILE
 */
public final class ProvisionDemo {
    private ProvisionDemo() {}

    public static void main(String[] args) throws Exception {
        Patch patch = Patch.of(args[0].equals("sunxi"));
        String cls = args[0].equals("sunxi") ? "AwrPatch" : "AmlPatch";
        System.out.println(cls + ".getBurnFlag() before: " + patch.getBurnFlag());

        byte[] data = new byte[514];
        int n = patch.getLocalInfo(data, 0);
        System.out.println(cls + ".getLocalInfo(data, 0) = " + n + " (framed sealed report)");
        if (n <= 0) {
            System.exit(1);
        }

        byte[] reply = post(args[1], Arrays.copyOf(data, n));
        System.out.println("server replied with " + reply.length + " bytes");
        byte[] io = new byte[514];
        System.arraycopy(reply, 0, io, 0, Math.min(reply.length, io.length));
        int result = patch.setRemoteInfo(io);
        System.out.println(cls + ".setRemoteInfo(reply) = " + result);
        Files.write(Paths.get(args[2]), Arrays.copyOf(io, 18));

        System.out.println(cls + ".getBurnFlag() after: " + patch.getBurnFlag());
        System.exit(result == 0 ? 0 : 1);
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
        ByteArrayOutputStream got = new ByteArrayOutputStream();
        try (InputStream in = c.getInputStream()) {
            in.transferTo(got);
        }
        return got.toByteArray();
    }
}
