var upper = 1;
