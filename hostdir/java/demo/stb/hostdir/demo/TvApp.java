package stb.hostdir.demo;

import com.example.quorel.data.Hosts;
import com.example.quorel.imple.CsvcInterface;

/** The TV application of the virtual box: starts the directory and reads its hosts. */
public final class TvApp {
    private TvApp() {}

    static final String[] TYPE_NAMES = {
        "none", "self", "fw_alpha", "fw_bravo", "fw_charlie", "fw_delta", "fw_echo", "tv_foxtrot",
        "tv_golf", "tv_hotel", "tv_india", "tv_juliet", "tv_kilo", "tv_lima", "app_mike",
        "app_november", "app_oscar", "app_papa", "app_quebec", "app_romeo", "app_sierra",
        "app_tango", "app_uniform",
    };
    static final String[] PROTOCOLS = {"tcp", "udp", "http", "https", "ftp"};
    static final int[] SERVED = {1, 5, 11, 12, 13, 15, 21};

    static void showAll() {
        for (int type : SERVED) {
            Hosts[] hosts = CsvcInterface.getCsvcHostsArray(type);
            if (hosts == null) {
                System.out.printf("  %-13s (no host yet)%n", TYPE_NAMES[type]);
                continue;
            }
            for (int i = 0; i < hosts.length; i++) {
                Hosts h = hosts[i];
                String proto = h.protocol >= 0 && h.protocol < PROTOCOLS.length ? PROTOCOLS[h.protocol] : "?";
                System.out.printf("  %-13s %d. %s://%s:%d%n", i == 0 ? TYPE_NAMES[type] : "", i + 1, proto, h.host, h.port);
            }
        }
    }

    public static void main(String[] args) {
        System.out.println("TV app: ConnectCsvc() = " + CsvcInterface.ConnectCsvc());
        System.out.println("TV app: hosts of each served type, in priority order:");
        showAll();
        Hosts[] self = CsvcInterface.getCsvcHostsArray(1);
        if (self != null) {
            Hosts working = self[self.length - 1];
            System.out.println("TV app: working with bootstrap server " + working.host + ":" + working.port
                    + ", setCsvcHosts() = " + CsvcInterface.setCsvcHosts(working));
            System.out.println("TV app: hosts of self now:");
            for (Hosts h : CsvcInterface.getCsvcHostsArray(1)) {
                System.out.println("  " + h.host + ":" + h.port);
            }
        }
        CsvcInterface.ReleaseCsvc();
    }
}
