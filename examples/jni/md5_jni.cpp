// The JNI glue between an app's Kotlin (or Java) code and the library: the
// native methods of local.md5.example.Md5Jni, whose Kotlin declaration is in
// docs/android.md. On Android this file goes into the app's own native
// library; on Linux a JVM loads it the same way, which is how the tests run
// it (examples/jni/Md5Jni.java is the same class in Java).
#include <jni.h>

#include <algorithm>
#include <new>

#include <md5.h>

namespace {

// Messages are hashed this many at a time: enough to fill the widest lanes
// several times over, and each holds a local reference and its bytes, of
// which a JVM need not keep many at once.
constexpr jsize batch_size = 32;

void throw_java(JNIEnv* env, const char* class_name, const char* message)
{
    jclass type = env->FindClass(class_name);
    if (type != nullptr)
        env->ThrowNew(type, message);
}

// False, with a NullPointerException pending, where Java passed null (which
// Kotlin's types rule out, but Java code may still do).
bool present(JNIEnv* env, jobject value, const char* message)
{
    if (value != nullptr)
        return true;
    throw_java(env, "java/lang/NullPointerException", message);
    return false;
}

// A Java string of the finalized context's digest, or null with a Java
// exception pending; no C++ exception leaves here for the JVM.
jstring hex_string(JNIEnv* env, const MD5& context)
{
    try {
        return env->NewStringUTF(context.hexdigest().c_str());
    } catch (const std::bad_alloc&) {
        throw_java(env, "java/lang/OutOfMemoryError", "md5: no memory for a digest's text");
        return nullptr;
    }
}

const unsigned char* unsigned_bytes(const jbyte* bytes)
{
    return reinterpret_cast<const unsigned char*>(bytes);
}

// Digests messages[first, first + size) into digests[first, ...]: their
// bytes are held (the JVM may copy them) while update_many runs them side
// by side. False with a Java exception pending.
bool digest_batch(JNIEnv* env, jobjectArray messages, jsize first, jsize size, jobjectArray digests)
{
    MD5 contexts[batch_size];
    MD5* finishing[batch_size];
    MD5::Piece pieces[batch_size];
    jbyteArray arrays[batch_size];
    jbyte* bytes[batch_size];
    jsize held = 0;
    for (; held < size; ++held) {
        arrays[held] = static_cast<jbyteArray>(env->GetObjectArrayElement(messages, first + held));
        if (!present(env, arrays[held], "md5: a message is null"))
            break;
        bytes[held] = env->GetByteArrayElements(arrays[held], nullptr);
        if (bytes[held] == nullptr)
            break;
        const jsize length = env->GetArrayLength(arrays[held]);
        pieces[held] = {&contexts[held], unsigned_bytes(bytes[held]), static_cast<MD5::size_type>(length)};
        finishing[held] = &contexts[held];
    }
    if (held == size)
        MD5::update_many(pieces, static_cast<unsigned int>(size));
    // JNI_ABORT: the bytes were only read, so a copy need not be written back.
    for (jsize i = 0; i < held; ++i)
        env->ReleaseByteArrayElements(arrays[i], bytes[i], JNI_ABORT);
    if (held != size)
        return false;
    MD5::finalize_many(finishing, static_cast<unsigned int>(size));
    for (jsize i = 0; i < size; ++i) {
        jstring digest = hex_string(env, contexts[i]);
        if (digest == nullptr)
            return false;
        env->SetObjectArrayElement(digests, first + i, digest);
        env->DeleteLocalRef(digest);
    }
    return true;
}

} // namespace

// fun digestHex(message: ByteArray): String
extern "C" JNIEXPORT jstring JNICALL
Java_local_md5_example_Md5Jni_digestHex(JNIEnv* env, jobject, jbyteArray message)
{
    if (!present(env, message, "md5: the message is null"))
        return nullptr;
    const jsize length = env->GetArrayLength(message);
    jbyte* bytes = env->GetByteArrayElements(message, nullptr);
    if (bytes == nullptr)
        return nullptr;
    MD5 context;
    context.update(unsigned_bytes(bytes), static_cast<MD5::size_type>(length));
    env->ReleaseByteArrayElements(message, bytes, JNI_ABORT);
    context.finalize();
    return hex_string(env, context);
}

// fun digestHexMany(messages: Array<ByteArray>): Array<String>
extern "C" JNIEXPORT jobjectArray JNICALL
Java_local_md5_example_Md5Jni_digestHexMany(JNIEnv* env, jobject, jobjectArray messages)
{
    if (!present(env, messages, "md5: the messages are null"))
        return nullptr;
    const jsize count = env->GetArrayLength(messages);
    jclass string_class = env->FindClass("java/lang/String");
    if (string_class == nullptr)
        return nullptr;
    jobjectArray digests = env->NewObjectArray(count, string_class, nullptr);
    if (digests == nullptr)
        return nullptr;
    for (jsize first = 0; first < count; first += batch_size) {
        // A frame per batch frees its references, however many batches.
        if (env->PushLocalFrame(batch_size + 1) != 0)
            return nullptr;
        const bool done = digest_batch(env, messages, first, std::min(batch_size, count - first), digests);
        env->PopLocalFrame(nullptr);
        if (!done)
            return nullptr;
    }
    return digests;
}
