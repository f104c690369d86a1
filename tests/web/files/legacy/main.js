function legacyMain() {}
