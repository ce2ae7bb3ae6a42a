package stb.hostdir.demo;

import com.example.quorel.data.Hosts;
import com.example.quorel.imple.CsvcInterface;

/**
 * The TV application on a box whose bootstrap server answers: the directory
 * refreshes itself in the background right after ConnectCsvc.
 */
public final class TvRefresh {
    private TvRefresh() {}

    static String snapshot() {
        StringBuilder s = new StringBuilder();
        for (int type : TvApp.SERVED) {
            Hosts[] hosts = CsvcInterface.getCsvcHostsArray(type);
            s.append(type).append(':');
            if (hosts != null) {
                for (Hosts h : hosts) {
                    s.append(h.protocol).append('/').append(h.host).append('/').append(h.port).append(' ');
                }
            }
            s.append('\n');
        }
        return s.toString();
    }

    public static void main(String[] args) throws InterruptedException {
        System.out.println("TV app: ConnectCsvc() = " + CsvcInterface.ConnectCsvc());
        String before = snapshot();
        System.out.println("TV app: hosts right after the start, before the refresh:");
        TvApp.showAll();

        // The refresh runs on the directory's own thread; watch for its result
        // (bounded), then let it settle: prune, save and working host follow.
        long deadline = System.nanoTime() + 15_000_000_000L;
        String now = before;
        while (now.equals(before) && System.nanoTime() < deadline) {
            Thread.sleep(100);
            now = snapshot();
        }
        if (now.equals(before)) {
            System.out.println("TV app: no refresh within 15 s; hosts now:");
        } else {
            String settled;
            do {
                settled = now;
                Thread.sleep(200);
                now = snapshot();
            } while (!now.equals(settled) && System.nanoTime() < deadline);
            System.out.println("TV app: the directory refreshed itself from the bootstrap server; hosts after:");
        }
        TvApp.showAll();
        CsvcInterface.ReleaseCsvc();
    }
}
