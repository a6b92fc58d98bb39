/* A program without a C library, started by a loader as its interpreter:
 * writes each variable of its environment that starts with "LD_" or "ZV_",
 * then whether AT_ENTRY names its own entry, and exits with status 0. It
 * needs nothing of the loader's C library, so one build runs under the
 * loader of any release. */
#include <elf.h>

#if defined(__x86_64__)
__asm__(".text\n.globl _start\n_start:\n mov %rsp,%rdi\n and $-16,%rsp\n call probe\n hlt\n");
static long call3(long number, long a, long b, long c)
{
    long result;
    __asm__ volatile("syscall" : "=a"(result) : "a"(number), "D"(a), "S"(b), "d"(c) : "rcx", "r11", "memory");
    return result;
}
enum { WRITE = 1, EXIT = 60 };
#elif defined(__aarch64__)
__asm__(".text\n.globl _start\n_start:\n mov x0, sp\n bl probe\n brk #0\n");
static long call3(long number, long a, long b, long c)
{
    register long x8 __asm__("x8") = number;
    register long x0 __asm__("x0") = a;
    register long x1 __asm__("x1") = b;
    register long x2 __asm__("x2") = c;
    __asm__ volatile("svc #0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2) : "memory");
    return x0;
}
enum { WRITE = 64, EXIT = 93 };
#endif

void _start(void);

static void say(const char* text)
{
    long length = 0;
    while (text[length] != '\0')
        ++length;
    call3(WRITE, 1, (long)text, length);
}

__attribute__((used)) void probe(long* stack)
{
    char** variable = (char**)(stack + stack[0] + 2);
    for (; *variable != 0; ++variable) {
        const char* text = *variable;
        if ((text[0] == 'L' && text[1] == 'D' && text[2] == '_') || (text[0] == 'Z' && text[1] == 'V' && text[2] == '_')) {
            say(text);
            say("\n");
        }
    }
    for (unsigned long* entry = (unsigned long*)(variable + 1); entry[0] != AT_NULL; entry += 2)
        if (entry[0] == AT_ENTRY)
            say(entry[1] == (unsigned long)&_start ? "AT_ENTRY: its own entry\n" : "AT_ENTRY: another\n");
    call3(EXIT, 0, 0, 0);
}
