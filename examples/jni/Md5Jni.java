package local.md5.example;

/**
 * MD5 digests from the library, through the JNI glue in md5_jni.cpp. This is
 * the Java form of the Kotlin object in docs/android.md: one class name and
 * the same native methods, so the same glue serves both.
 */
public final class Md5Jni {
    public static final Md5Jni INSTANCE = new Md5Jni();

    static {
        System.loadLibrary("md5_jni");
    }

    private Md5Jni() {}

    /** The MD5 digest of {@code message}, as 32 lowercase hexadecimal digits. */
    public native String digestHex(byte[] message);

    /** The digests of many messages, in their order, hashed side by side. */
    public native String[] digestHexMany(byte[][] messages);
}
