package com.example.quorel.data;

/** One host of a service type, as the TV application exchanges it with the directory. */
public class Hosts {
    public int type;
    public int protocol;
    public int port;
    public String host;

    public Hosts() {}

    @Override
    public String toString() {
        return "type " + type + " protocol " + protocol + " " + host + ":" + port;
    }
}
