// The entry points of the library file (filled in with the component runtime).
