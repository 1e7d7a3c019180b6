/* The engine's SQL grammar. Actions only call the query-list builders of
   vesk_proc; yyerror is the one place that answers a query that does not
   parse. A parse that an action stops has had its reply already, so the
   action releases the lists and aborts without a second one. */

%code requires {
#include "query.h"
}

%code {
#include <cstring>
#include <string>

#include "debug_malloc.h"
#include "reply.h"
#include "vesk_lex.h"
#include "vesk_proc.h"

static const char veskUnit[] = "vesk_yacc";

void yyerror(int sock, const char *message);

// Frees a scanner text once its value has been taken.
static void releaseText(char *text) {
    if (text != nullptr) VESK_FREE(text);
}

#define STOP_PARSE() \
    do { \
        veskClean(); \
        YYABORT; \
    } while (0)
}

%expect 0

/* The client being served: every reply of the statement goes there. */
%parse-param {int sock}

%union {
    int code;
    char *text;
    Ident *ident;
    Value *value;
}

/* The numbers are the scanner's token codes and must never move. */
%token END 258
%token <code> GE 259 LE 260 NE 261 EQ 262 GT 263 LT 264
%token <code> CREATE 265 DROP 266 INSERT 267 DELETE 268 SELECT 269 UPDATE 270
%token <code> ALL 271 DISTINCT 272 WHERE 273 ORDER 274 FROM 275 INTO 276
%token <code> TABLE 277 BY 278 ASC 279 DESC 280 LIKE 281 AND 282 OR 283
%token <code> VALUES 284 SET 285 NOT 286 NULL_KW 287 PRIMARY 288 KEY 289
%token <text> IDENT 290 TEXT 291 NUM 292 REAL_NUM 293
%token <code> INT 294
%token RESERVED 295
%token <code> CHAR 296 REAL 297

%type <code> field_type bool_op comp_op opt_direction
%type <ident> name
%type <value> value value_or_name

/* Texts and records still on the stack when a parse fails or stops. Values
   already handed to a list have been reduced away and are never seen here;
   a text that an action consumed in place is cleared to null. */
%destructor { releaseText($$); } <text>
%destructor { if ($$ != nullptr) VESK_FREE($$); } <ident>
%destructor { freeValue($$); } <value>

%start query

%%

query:
      %empty
    | statement END { veskProcessQuery(sock); veskClean(); }
    ;

statement:
      create_stmt
    | select_stmt
    | drop_stmt
    | insert_stmt
    | update_stmt
    | delete_stmt
    ;

create_start:
      %empty {
            queryType = CREATE;
            char *table = $<text>-1;
            $<text>-1 = nullptr;
            if (veskAddTable(sock, table) < 0) STOP_PARSE();
        }
    ;

create_stmt:
      CREATE TABLE IDENT '(' create_start field_def_list ')' {
            (void)$3; // create_start took the table name and left null behind
        }
    ;

field_def_list:
      field_def
    | field_def_list ',' field_def
    ;

field_def:
      name field_type opt_not_null opt_primary_key {
            int result = veskAddField(sock, $1, $2, charLengthText, notNullFlag, primaryKeyFlag);
            releaseText(charLengthText);
            charLengthText = nullptr;
            if (result < 0) STOP_PARSE();
        }
    ;

field_type:
      INT { $$ = INT; }
    | REAL { $$ = REAL; }
    | CHAR '(' NUM ')' { releaseText(charLengthText); charLengthText = $3; $$ = CHAR; }
    ;

opt_not_null:
      %empty { notNullFlag = 0; }
    | NOT NULL_KW { notNullFlag = 1; }
    ;

opt_primary_key:
      %empty { primaryKeyFlag = 0; }
    | PRIMARY KEY { primaryKeyFlag = 1; }
    ;

select_stmt:
      SELECT opt_distinct select_list FROM table_list opt_where opt_order { queryType = SELECT; }
    ;

opt_distinct:
      %empty { distinctFlag = 0; }
    | ALL { distinctFlag = 0; }
    | DISTINCT { distinctFlag = 1; }
    ;

select_list:
      select_list ',' select_item
    | select_item
    | '*' {
            veskAddField(sock, veskCreateIdent(sock, nullptr, "*"), 0, nullptr, 0, 0);
            wildcardFlag = 1;
        }
    ;

select_item:
      name { veskAddField(sock, $1, 0, nullptr, 0, 0); }
    ;

table_list:
      IDENT { if (veskAddTable(sock, $1) < 0) STOP_PARSE(); }
    | table_list ',' IDENT { if (veskAddTable(sock, $3) < 0) STOP_PARSE(); }
    ;

opt_where:
      %empty
    | WHERE cond_list
    ;

cond_list:
      cond_list bool_op name comp_op value_or_name { veskAddCond($3, $4, $5, $2); }
    | name comp_op value_or_name { veskAddCond($1, $2, $3, 0); }
    ;

bool_op:
      AND { $$ = BOOL_AND; }
    | OR { $$ = BOOL_OR; }
    ;

comp_op:
      EQ { $$ = OP_EQ; }
    | NE { $$ = OP_NE; }
    | LT { $$ = OP_LT; }
    | LE { $$ = OP_LE; }
    | GT { $$ = OP_GT; }
    | GE { $$ = OP_GE; }
    | LIKE { $$ = OP_LIKE; }
    | NOT LIKE { $$ = OP_NOT_LIKE; }
    ;

opt_order:
      %empty
    | ORDER BY order_list
    ;

order_list:
      order_list ',' name opt_direction { veskAddOrder($3, $4); }
    | name opt_direction { veskAddOrder($1, $2); }
    ;

opt_direction:
      ASC { $$ = ASC; }
    | DESC { $$ = DESC; }
    | %empty { $$ = ASC; }
    ;

drop_stmt:
      DROP TABLE IDENT {
            queryType = DROP;
            if (veskAddTable(sock, $3) < 0) STOP_PARSE();
        }
    ;

insert_stmt:
      INSERT INTO IDENT '(' insert_field_list ')' VALUES '(' value_list ')' {
            queryType = INSERT;
            if (veskAddTable(sock, $3) < 0) STOP_PARSE();
        }
    ;

insert_field_list:
      insert_field_list ',' name { veskAddField(sock, $3, 0, nullptr, 0, 0); }
    | name { veskAddField(sock, $1, 0, nullptr, 0, 0); }
    ;

value_list:
      value_list ',' value { veskAddFieldValue($3); }
    | value { veskAddFieldValue($1); }
    ;

update_stmt:
      UPDATE IDENT SET assign_list opt_where {
            queryType = UPDATE;
            if (veskAddTable(sock, $2) < 0) STOP_PARSE();
        }
    ;

assign_list:
      assign_list ',' name EQ value {
            veskAddField(sock, $3, 0, nullptr, 0, 0);
            veskAddFieldValue($5);
        }
    | name EQ value {
            veskAddField(sock, $1, 0, nullptr, 0, 0);
            veskAddFieldValue($3);
        }
    ;

delete_stmt:
      DELETE FROM IDENT opt_where {
            queryType = DELETE;
            if (veskAddTable(sock, $3) < 0) STOP_PARSE();
        }
    ;

value:
      TEXT {
            // The copy holds the whole token, quotes and escapes, so its
            // length is the literal's length as written.
            $$ = veskCreateValue($1, VALUE_CHAR, static_cast<int>(strlen($1)));
            releaseText($1);
        }
    | NUM { $$ = veskCreateValue($1, VALUE_INT, 0); releaseText($1); }
    | REAL_NUM { $$ = veskCreateValue($1, VALUE_REAL, 0); releaseText($1); }
    | NULL_KW { $$ = veskCreateValue("null", VALUE_NULL, 0); }
    ;

value_or_name:
      value
    | name { $$ = veskCreateIdentValue($1); }
    ;

name:
      IDENT {
            $$ = veskCreateIdent(sock, nullptr, $1);
            releaseText($1);
            if ($$ == nullptr) STOP_PARSE();
        }
    | IDENT '.' IDENT {
            $$ = veskCreateIdent(sock, $1, $3);
            releaseText($1);
            releaseText($3);
            if ($$ == nullptr) STOP_PARSE();
        }
    ;

%%

static_assert(ORDER_ASC == ASC && ORDER_DESC == DESC,
              "the ORDER BY directions are the grammar's token codes");

void yyerror(int sock, const char *message) {
    // The client sees the classic texts, not the generator's own wording.
    const char *text = strcmp(message, "memory exhausted") == 0 ? "parser stack overflow"
                                                                : "parse error";
    std::string before = std::string(text) + " near \"";
    sendEchoError(sock, before.c_str(), yytext != nullptr ? yytext : "", "\"");
    veskClean();
}
