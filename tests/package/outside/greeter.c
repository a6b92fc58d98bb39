/*
 * Prints its first argument, or "nothing", and exits with 5.
 */
#include <stdio.h>

int main(int argc, char** argv)
{
    printf("greeter says %s\n", argc > 1 ? argv[1] : "nothing");
    return 5;
}
