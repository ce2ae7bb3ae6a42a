package stb.keybridge.demo;

/** Published Linux names of the key codes a launcher sees. */
public final class KeyNames {
    private KeyNames() {}

    private static final Object[][] NAMES = {
        {1, "KEY_ESC"}, {2, "KEY_1"}, {3, "KEY_2"}, {4, "KEY_3"}, {5, "KEY_4"}, {6, "KEY_5"},
        {7, "KEY_6"}, {8, "KEY_7"}, {9, "KEY_8"}, {10, "KEY_9"}, {11, "KEY_0"}, {14, "KEY_BACKSPACE"},
        {28, "KEY_ENTER"}, {77, "KEY_KP6"}, {102, "KEY_HOME"}, {103, "KEY_UP"}, {104, "KEY_PAGEUP"},
        {105, "KEY_LEFT"}, {106, "KEY_RIGHT"}, {107, "KEY_END"}, {108, "KEY_DOWN"}, {109, "KEY_PAGEDOWN"},
        {113, "KEY_MUTE"}, {114, "KEY_VOLUMEDOWN"}, {115, "KEY_VOLUMEUP"}, {116, "KEY_POWER"},
        {139, "KEY_MENU"}, {158, "KEY_BACK"}, {164, "KEY_PLAYPAUSE"}, {172, "KEY_HOMEPAGE"},
    };

    /** The name of {@code code}, or "code N" for one this table does not know. */
    public static String of(int code) {
        for (Object[] entry : NAMES) {
            if ((Integer) entry[0] == code) {
                return (String) entry[1];
            }
        }
        return "code " + code;
    }
}
