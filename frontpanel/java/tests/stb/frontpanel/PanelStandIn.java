package stb.frontpanel;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.OutputStreamWriter;
import java.io.Writer;
import java.nio.charset.StandardCharsets;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;

/**
 * The FD650 stand-in program (fd650_standin) as the test's panel: it creates
 * the device under STB_ROOT, reports the frames and driver requests that
 * arrive, and sends key reports on request.
 */
final class PanelStandIn implements AutoCloseable {
    private final Process process;
    private final Writer commands;
    private final BlockingQueue<String> lines = new LinkedBlockingQueue<>();
    final String terminal;

    PanelStandIn() throws IOException, InterruptedException {
        ProcessBuilder pb = new ProcessBuilder(System.getenv("FD650_STANDIN"));
        pb.redirectError(ProcessBuilder.Redirect.INHERIT);
        pb.environment().remove("LD_PRELOAD");
        process = pb.start();
        commands = new OutputStreamWriter(process.getOutputStream(), StandardCharsets.US_ASCII);
        Thread reader = new Thread(() -> {
            try (BufferedReader out = new BufferedReader(
                    new InputStreamReader(process.getInputStream(), StandardCharsets.US_ASCII))) {
                for (String line; (line = out.readLine()) != null; ) {
                    lines.add(line);
                }
            } catch (IOException e) {
                lines.add("error " + e);
            }
        });
        reader.setDaemon(true);
        reader.start();
        String ready = next();
        if (ready == null || !ready.startsWith("ready ")) {
            throw new IOException("stand-in did not start: " + ready);
        }
        terminal = ready.substring("ready ".length());
    }

    /** The next line the stand-in printed, or null after two seconds without one. */
    String next() throws InterruptedException {
        return lines.poll(2, TimeUnit.SECONDS);
    }

    /** Null when no further line comes within {@code ms}. */
    String nextWithin(long ms) throws InterruptedException {
        return lines.poll(ms, TimeUnit.MILLISECONDS);
    }

    void command(String line) throws IOException {
        commands.write(line + "\n");
        commands.flush();
    }

    void send(int... bytes) throws IOException {
        StringBuilder sb = new StringBuilder("send");
        for (int b : bytes) {
            sb.append(String.format(" %02X", b & 0xFF));
        }
        command(sb.toString());
    }

    @Override
    public void close() throws IOException {
        commands.close();
        try {
            if (!process.waitFor(5, TimeUnit.SECONDS)) {
                process.destroyForcibly();
            }
        } catch (InterruptedException e) {
            process.destroyForcibly();
            Thread.currentThread().interrupt();
        }
    }
}
