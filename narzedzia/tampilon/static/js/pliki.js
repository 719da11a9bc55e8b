// (filled in by its part of the interface)
