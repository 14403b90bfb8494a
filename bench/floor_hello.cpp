// The floor of a command that starts, says one line and ends: a C++
// program, so that it loads the C++ library as brenquil-qm does.
#include <iostream>

int main()
{
    std::cout << "floor_hello 1.0" << std::endl;
    return 0;
}
