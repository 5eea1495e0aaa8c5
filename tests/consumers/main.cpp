// A program that uses the library as its users do: prints a known digest.
#include <iostream>

#include <md5.h>

int main()
{
    const std::string digest = md5("abc");
    std::cout << digest << '\n';
    return digest == "900150983cd24fb0d6963f7d28e17f72" ? 0 : 1;
}
