/* The program that the ELF seeds of the tool's readers are made from: the
   build adds a payload section to a copy of it. */
int main(void) { return 0; }
