// Column type classes and the start-up check of the backend's installation.
#pragma once

// 1 for the numeric column type codes (float, money, integer, numeric).
int is_numeric_type(int type);

// Ends the process when the installation of the backend type is not in
// place. Type 7, the SQL engine served here, has nothing to check.
void check_environment(int backend_type);
