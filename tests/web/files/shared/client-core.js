// the shared client core
var core = 42;
