// Resolving the requested path, sending the body and the error page.
#pragma once

struct ReqInfo;

// A descriptor (> 0) of the opened file under htdocs, 0 for a script under
// cgi, -1 on failure with errno telling why (EACCES means permission denied).
int Check_Resource(ReqInfo* reqinfo);

int Return_Resource(int conn, int resource, const ReqInfo* reqinfo);
int Return_Error_Msg(int conn, const ReqInfo* reqinfo);
