// Placeholder so the library builds before its first module exists.
