// The program that each part of the tool is linked whole into, against the
// parts below it alone (tests/tool/CMakeLists.txt): it runs nothing, the
// link is the check.
int main()
{
    return 0;
}
