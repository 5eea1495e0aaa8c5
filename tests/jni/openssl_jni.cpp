// OpenSSL's digest of a Java byte array, for Md5JniTest to compare the JNI
// glue's against.
#include <jni.h>

#include <string>

#include "oracle.h"

extern "C" JNIEXPORT jstring JNICALL
Java_Md5JniTest_openSslMd5(JNIEnv* env, jclass, jbyteArray message)
{
    std::string bytes(static_cast<std::size_t>(env->GetArrayLength(message)), '\0');
    env->GetByteArrayRegion(message, 0, static_cast<jsize>(bytes.size()), reinterpret_cast<jbyte*>(&bytes[0]));
    return env->NewStringUTF(oracle_md5(bytes.data(), bytes.size()).c_str());
}
