import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.Random;

import local.md5.example.Md5Jni;

/**
 * Calls the JNI glue of examples/jni from Java, as an app's Kotlin code calls
 * it on Android, and holds every digest against OpenSSL's: one message at a
 * time, and many at once, in batches of every fill. Exits 1 on a mismatch.
 */
public final class Md5JniTest {
    static {
        System.loadLibrary("md5_jni_oracle");
    }

    private static native String openSslMd5(byte[] message);

    private static int failures = 0;

    private static void check(boolean condition, String what) {
        if (!condition) {
            System.out.println("FAIL: " + what);
            ++failures;
        }
    }

    private static byte[] randomBytes(Random random, int length) {
        byte[] bytes = new byte[length];
        random.nextBytes(bytes);
        return bytes;
    }

    private static boolean throwsNullPointer(Runnable call) {
        try {
            call.run();
            return false;
        } catch (NullPointerException expected) {
            return true;
        }
    }

    public static void main(String[] arguments) {
        Md5Jni md5 = Md5Jni.INSTANCE;
        Random random = new Random(1321);
        List<byte[]> messages = new ArrayList<>();
        messages.add("abc".getBytes(StandardCharsets.UTF_8));
        messages.add("The quick brown fox jumps over the lazy dog".getBytes(StandardCharsets.UTF_8));
        // Lengths around a block and its padding, and one of many blocks.
        for (int length : new int[] {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 1000, (1 << 20) + 3})
            messages.add(randomBytes(random, length));

        for (byte[] message : messages)
            check(md5.digestHex(message).equals(openSslMd5(message)),
                  "digestHex of " + message.length + " bytes");

        // Many: those messages, then 300 of random lengths (several batches,
        // the last one partly filled), one array listed twice.
        List<byte[]> many = new ArrayList<>(messages);
        for (int i = 0; i < 300; ++i)
            many.add(randomBytes(random, random.nextInt(300)));
        many.add(many.get(0));
        for (int count : new int[] {0, 1, messages.size(), many.size()}) {
            byte[][] batch = many.subList(0, count).toArray(new byte[0][]);
            String[] digests = md5.digestHexMany(batch);
            check(digests.length == count, count + " messages gave " + digests.length + " digests");
            for (int i = 0; i < Math.min(count, digests.length); ++i)
                check(digests[i].equals(openSslMd5(batch[i])),
                      "digestHexMany of " + count + ": message " + i + " of " + batch[i].length + " bytes");
        }

        // What Kotlin's types rule out, Java can still pass.
        check(throwsNullPointer(() -> md5.digestHex(null)), "digestHex(null) did not throw");
        check(throwsNullPointer(() -> md5.digestHexMany(null)), "digestHexMany(null) did not throw");
        byte[][] withNull = many.subList(0, 40).toArray(new byte[0][]);
        withNull[35] = null;
        check(throwsNullPointer(() -> md5.digestHexMany(withNull)), "a null message did not throw");
        check(md5.digestHex(messages.get(0)).equals("900150983cd24fb0d6963f7d28e17f72"), "abc");

        if (failures != 0)
            System.exit(1);
        System.out.println("JNI digests equal OpenSSL's for one message and many");
    }
}
