// The floor of a program run: a C++ program that only exits.
int main()
{
    return 0;
}
