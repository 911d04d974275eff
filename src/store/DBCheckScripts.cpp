#include "store/DBCheckScripts.h"

#include <stdexcept>
#include <string_view>

namespace kavreno {

namespace {

void AppendPart(const TSQLScript& script, std::string_view name, int depth,
                std::vector<std::string>& out) {
  // Our scripts nest one level; a deeper chain can only be a part calling itself.
  if (depth > 4) throw std::logic_error("script part nests too deep: " + std::string(name));
  for (const auto& part : script.parts) {
    if (part.name != name) continue;
    for (const auto& statement : part.statements) {
      if (!statement.empty() && statement[0] == '@')
        AppendPart(script, std::string_view(statement).substr(1), depth + 1, out);
      else
        out.push_back(statement);
    }
    return;
  }
  throw std::logic_error("no script part " + std::string(name));
}

// The stamp triggers of step 040: the stamp without milliseconds.
std::vector<std::string> StampTriggersInSeconds() {
  // The order of the LastModified rows.
  constexpr std::string_view tables[] = {
      "Attendance", "Reservations",      "Users",   "Inoutboards", "Whereabouts", "Calendar",
      "Items",      "ReservationTables", "CoHosts", "Config"};
  std::vector<std::string> statements;
  for (std::string_view table : tables) {
    for (std::string_view event : {"INSERT", "DELETE", "UPDATE"}) {
      std::string t(table), e(event);
      statements.push_back("CREATE TRIGGER LastModified_" + e + "_" + t + " AFTER " + e + " ON " +
                           t +
                           " BEGIN UPDATE LastModified SET \"modified\" = "
                           "(datetime('now', 'localtime')) WHERE \"table\" = \"" +
                           t + "\";END;");
    }
  }
  return statements;
}

// The stamp triggers of step 042: each dropped and created again with the
// stamp in milliseconds.
std::vector<std::string> StampTriggersInMilliseconds() {
  struct TTrigger {
    std::string_view event, table;
  };
  constexpr TTrigger single[] = {{"INSERT", "Attendance"},
                                 {"DELETE", "Attendance"},
                                 {"UPDATE", "Attendance"},
                                 {"INSERT", "Reservations"},
                                 {"DELETE", "Reservations"},
                                 {"UPDATE", "Reservations"},
                                 {"INSERT", "Users"},
                                 {"DELETE", "Users"},
                                 {"INSERT", "Inoutboards"},
                                 {"DELETE", "Inoutboards"},
                                 {"INSERT", "Whereabouts"},
                                 {"DELETE", "Whereabouts"},
                                 {"INSERT", "Calendar"},
                                 {"DELETE", "Calendar"},
                                 {"UPDATE", "Calendar"},
                                 {"INSERT", "Items"},
                                 {"DELETE", "Items"},
                                 {"INSERT", "ReservationTables"},
                                 {"DELETE", "ReservationTables"},
                                 {"INSERT", "CoHosts"},
                                 {"DELETE", "CoHosts"},
                                 {"INSERT", "Config"},
                                 {"DELETE", "Config"},
                                 {"UPDATE", "Config"}};
  constexpr std::string_view doubleQuoted[] = {"Users", "Inoutboards",       "Whereabouts",
                                               "Items", "ReservationTables", "CoHosts"};
  std::vector<std::string> statements;
  auto add = [&](std::string_view event, std::string_view table, char quote) {
    std::string t(table), e(event), name = "LastModified_" + e + "_" + t;
    statements.push_back("DROP TRIGGER IF EXISTS \"" + name + "\";");
    statements.push_back("CREATE TRIGGER " + name + " AFTER " + e + " ON " + t +
                         " BEGIN UPDATE LastModified SET \"modified\" =(datetime('now', "
                         "'localtime') || '.' || substr(strftime('%f','now'),4)) WHERE \"table\" "
                         "= " +
                         quote + t + quote + ";END;");
  };
  for (const auto& trigger : single) add(trigger.event, trigger.table, '\'');
  for (std::string_view table : doubleQuoted) add("UPDATE", table, '"');
  return statements;
}

std::vector<std::string> Join(std::vector<std::string> head, const std::vector<std::string>& mid,
                              const std::vector<std::string>& tail) {
  head.insert(head.end(), mid.begin(), mid.end());
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

}  // namespace

std::vector<std::string> TSQLScript::Statements() const {
  std::vector<std::string> out;
  AppendPart(*this, "root", 0, out);
  return out;
}

namespace dbscripts {

// ---- creation (version 20) -------------------------------------------------

const TSQLScript& CreateScript() {
  static const TSQLScript script{{
      {"root", {"@CreateSchema", "@InsertData"}},
      {"CreateSchema",
       {
           R"(CREATE TABLE IF NOT EXISTS "Users" (
  "user_id" INTEGER,
  "user_account" TEXT,
  "user_name" TEXT NOT NULL,
  "user_desc" TEXT,
  "user_series" TEXT,
  "disable" INTEGER NOT NULL DEFAULT 0,
  "create_datetime" TEXT DEFAULT (datetime('now', 'localtime')),
  "modified_datetime" TEXT,
  "view_no" INTEGER,
  PRIMARY KEY("user_id" AUTOINCREMENT)
);)",
           R"(CREATE TABLE IF NOT EXISTS "Calendar" (
  "calendar_date" TEXT NOT NULL CHECK("calendar_date" LIKE "____-__-__") UNIQUE,
  "calendar_type" TEXT,
  PRIMARY KEY("calendar_date")
);)",
           R"(CREATE TABLE IF NOT EXISTS "ReservationTables" (
  "table_id" INTEGER,
  "table_name" TEXT NOT NULL DEFAULT '新規グループ',
  "table_desc" TEXT,
  "table_custom" INTEGER,
  "table_uri" TEXT,
  "item_name" TEXT,
  "disable" TEXT NOT NULL DEFAULT 0,
  "create_datetime" TEXT DEFAULT (datetime('now', 'localtime')),
  "modified_datetime" TEXT,
  "view_no" INTEGER,
  "item_bulk" INTEGER DEFAULT 0,
  PRIMARY KEY("table_id" AUTOINCREMENT)
);)",
           R"(CREATE TABLE IF NOT EXISTS "Reservations" (
  "reservation_id" INTEGER,
  "table_id" INTEGER NOT NULL,
  "item_id" INTEGER NOT NULL,
  "user_id" INTEGER NOT NULL,
  "start_datetime" TEXT NOT NULL CHECK("start_datetime" LIKE "____-__-__%"),
  "end_datetime" TEXT NOT NULL CHECK("end_datetime" LIKE "____-__-__%"),
  "reservation_desc" TEXT NOT NULL,
  "disable" INTEGER NOT NULL DEFAULT 0,
  "create_datetime" TEXT DEFAULT (datetime('now', 'localtime')),
  "modified_datetime" TEXT,
  "bulk_id" INTEGER DEFAULT 0,
  PRIMARY KEY("reservation_id" AUTOINCREMENT),
  FOREIGN KEY("table_id") REFERENCES "ReservationTables"("table_id"),
  FOREIGN KEY("item_id") REFERENCES "Items"("item_id"),
  FOREIGN KEY("user_id") REFERENCES "Users"("user_id")
);)",
           R"(CREATE TABLE IF NOT EXISTS "Items" (
  "item_id" INTEGER,
  "table_id" INTEGER NOT NULL,
  "item_name" TEXT NOT NULL DEFAULT '新規アイテム',
  "item_desc" TEXT,
  "disable" INTEGER NOT NULL DEFAULT 0,
  "create_datetime" TEXT DEFAULT (datetime('now', 'localtime')),
  "modified_datetime" TEXT,
  "view_no" INTEGER,
  PRIMARY KEY("item_id" AUTOINCREMENT),
  FOREIGN KEY("table_id") REFERENCES "ReservationTables"("table_id")
);)",
           R"(CREATE TABLE IF NOT EXISTS "Config" (
  "key_id" INTEGER,
  "item" TEXT NOT NULL,
  "value" TEXT,
  PRIMARY KEY("key_id" AUTOINCREMENT)
);)",
           R"(CREATE INDEX IF NOT EXISTS "Schedules_idx" ON "Reservations" (
  "start_datetime",
  "end_datetime"
);)",
           "CREATE TRIGGER Users_INSERT_view_no AFTER INSERT ON Users BEGIN     UPDATE Users SET "
           "view_no = NEW.user_id WHERE rowid = NEW.rowid;END;",
           "CREATE TRIGGER ReservationTables_INSERT_view_no AFTER INSERT ON ReservationTables "
           "BEGIN     UPDATE ReservationTables SET view_no = NEW.table_id WHERE rowid = "
           "NEW.rowid;END;",
           "CREATE TRIGGER Items_INSERT_view_no AFTER INSERT ON Items BEGIN     UPDATE Items SET "
           "view_no = NEW.item_id WHERE rowid = NEW.rowid;END;",
           R"(CREATE TRIGGER Users_UPDATE_modified AFTER UPDATE OF "user_account", user_name, user_desc, disable ON Users
BEGIN
  UPDATE Users SET modified_datetime = datetime('now', 'localtime') WHERE User_id = OLD.User_id;
END;)",
           R"(CREATE TRIGGER ReservationTables_UPDATE_modified AFTER UPDATE OF "table_name", "table_desc", disable ON "ReservationTables"
BEGIN
  UPDATE "ReservationTables" SET modified_datetime = datetime('now', 'localtime') WHERE "table_id" = OLD."table_id";
END;)",
           R"(CREATE TRIGGER Items_UPDATE_modified AFTER UPDATE OF item_name, item_desc, disable ON Items
BEGIN
  UPDATE Items SET modified_datetime = datetime('now', 'localtime') WHERE Item_id = OLD.Item_id;
END;)",
           R"(CREATE TRIGGER Reservations_UPDATE_modified AFTER UPDATE OF item_id, user_id, start_datetime, end_datetime, "reservation_desc", disable ON "Reservations"
BEGIN
  UPDATE "Reservations" SET modified_datetime = datetime('now', 'localtime') WHERE "reservation_id" = OLD."reservation_id";
END;)",
       }},
      {"InsertData",
       {
           R"(INSERT INTO "Users" ("user_account","user_name","user_desc","user_series") VALUES ('superadmin','システム','初期ユーザー','立上');)",
           R"(INSERT INTO "Calendar" ("calendar_date","calendar_type") VALUES
('2022-01-10','sh'), ('2022-02-11','sh'), ('2022-03-21','sh'), ('2022-04-29','sh'), ('2022-05-03','sh'),
('2022-05-04','sh'), ('2022-05-05','sh'), ('2022-07-18','sh'), ('2022-08-11','sh'), ('2022-09-19','sh'),
('2022-09-23','sh'), ('2022-10-10','sh'), ('2022-11-03','sh'), ('2023-01-02','sh'), ('2023-01-09','sh'),
('2023-02-23','sh'), ('2023-03-21','sh'), ('2023-05-03','sh'), ('2023-05-04','sh'), ('2023-05-05','sh'),
('2023-07-17','sh'), ('2023-08-11','sh'), ('2023-09-18','sh'), ('2023-10-09','sh'), ('2023-11-03','sh'),
('2023-11-23','sh'), ('2024-01-01','sh'), ('2024-01-08','sh'), ('2024-02-12','sh'), ('2024-02-23','sh'),
('2024-03-20','sh'), ('2024-04-29','sh'), ('2024-05-03','sh'), ('2024-05-06','sh'), ('2024-07-15','sh'),
('2024-08-12','sh'), ('2024-09-16','sh'), ('2024-09-23','sh'), ('2024-10-14','sh'), ('2024-11-04','sh'),
('2025-01-01','sh'), ('2025-01-13','sh'), ('2025-02-11','sh'), ('2025-02-24','sh'), ('2025-03-20','sh'),
('2025-04-29','sh'), ('2025-05-05','sh'), ('2025-05-06','sh'), ('2025-07-21','sh'), ('2025-08-11','sh'),
('2025-09-15','sh'), ('2025-09-23','sh'), ('2025-10-13','sh'), ('2025-11-03','sh'), ('2025-11-24','sh');)",
           R"(INSERT INTO "ReservationTables" ("table_id","table_name","table_desc","table_custom","table_uri","item_name") VALUES (1,'練習','操作練習用',0,'dt','テスト');)",
           R"(INSERT INTO "Items" ("item_id","table_id","item_name","item_desc") VALUES (1,1,'アイテム1','アイテム1');)",
           R"(INSERT INTO "Config" ("item","value") VALUES ('DB Version','20'), ('Color style','styleGreen'), ('Account Placeholder','アカウントID');)",
       }},
  }};
  return script;
}

// ---- step 030: in/out boards, whereabouts, attendance ------------------------

const TSQLScript& UpdateVer030Script() {
  // The first whereabouts is the no-entry sign, an ideographic space (U+3000)
  // and "休み"; the space is spelt out so that no editor can turn it into blanks.
  static const TSQLScript script{{
      {"root",
       {
           R"(CREATE TABLE IF NOT EXISTS "Inoutboards" (
  "board_id" INTEGER,
  "board_name" TEXT NOT NULL UNIQUE,
  "disable" INTEGER NOT NULL DEFAULT 0,
  "create_datetime" TEXT DEFAULT (datetime('now', 'localtime')),
  "modified_datetime" TEXT,
  "view_no" INTEGER,
  PRIMARY KEY("board_id" AUTOINCREMENT)
);)",
           R"(CREATE TABLE IF NOT EXISTS "Whereabouts" (
  "whereabouts_id" INTEGER,
  "whereabouts" TEXT NOT NULL UNIQUE,
  "disable" INTEGER NOT NULL DEFAULT 0,
  "view_no" INTEGER,
  PRIMARY KEY("whereabouts_id" AUTOINCREMENT)
);)",
           R"(CREATE TABLE IF NOT EXISTS "Attendance" (
  "user_id" INTEGER NOT NULL UNIQUE,
  "board_id" INTEGER,
  "clock_status" INTEGER NOT NULL DEFAULT 0,
  "whereabouts" TEXT DEFAULT '',
  "description" TEXT DEFAULT '',
  FOREIGN KEY("user_id") REFERENCES "Users"("user_id"),
  FOREIGN KEY("board_id") REFERENCES "Inoutboards"("board_id")
);)",
           R"(INSERT INTO "Inoutboards" ("board_id","board_name") VALUES (1,'グループ');)",
           R"(INSERT INTO "Whereabouts" ("whereabouts") VALUES ("🚫)"
           "\xE3\x80\x80"
           R"(休み"), ("🪑打合せ"), ('🚪会議室'), ('🧰作業場'), ('💼外回り'), ('🏠在宅勤務'), ('🧳出張'), ('🚐車両整備'), ('🏭工場'), ('⌛休憩'), ('🏢事務所');)",
           R"(CREATE TRIGGER Inoutboards_INSERT_view_no AFTER INSERT ON "Inoutboards"
BEGIN
  UPDATE "Inoutboards" SET view_no = NEW.board_id WHERE rowid = NEW.rowid;
END;)",
           R"(CREATE TRIGGER Inoutboards_UPDATE_modified AFTER UPDATE OF board_name, disable ON "Inoutboards"
BEGIN
  UPDATE "Inoutboards" SET modified_datetime = datetime('now', 'localtime') WHERE board_id = OLD.board_id;
END;)",
           R"(CREATE TRIGGER Whereabouts_INSERT_view_no AFTER INSERT ON "Whereabouts"
BEGIN
  UPDATE "Whereabouts" SET view_no = NEW.whereabouts_id WHERE rowid = NEW.rowid;
END;)",
           R"(INSERT INTO "Config" ("item","value") VALUES ("reservation","true"), ("inoutboard","false");)",
           R"(UPDATE "Config" SET "value" = "30" WHERE "item" = "DB Version";)",
       }},
  }};
  return script;
}

// ---- step 031: whereabouts numbered ------------------------------------------

const TSQLScript& UpdateVer031Script() {
  static const TSQLScript script{{
      {"root",
       {
           R"(UPDATE "Whereabouts" SET "view_no" = "whereabouts_id" WHERE "view_no" = 0 OR "view_no" IS NULL;)",
           R"(UPDATE "Config" SET "value" = "31" WHERE "item" = "DB Version";)",
       }},
  }};
  return script;
}

// ---- step 040: integer disable flag, co-hosts, last-modified stamps -----------

const TSQLScript& UpdateVer040Script() {
  static const TSQLScript script{{
      {"root", {"@UpdateSchema", "@InsertData"}},
      {"UpdateSchema",
       Join(
           {
               R"(ALTER TABLE "ReservationTables" RENAME "disable" TO "reserve";)",
               R"(ALTER TABLE "ReservationTables" ADD "disable" INTEGER NOT NULL DEFAULT 0;)",
               R"(UPDATE "ReservationTables" SET "disable" = "reserve";)",
               R"(DROP TRIGGER "main"."ReservationTables_UPDATE_modified";)",
               R"(CREATE TRIGGER ReservationTables_UPDATE_modified AFTER UPDATE OF "table_name", "table_desc", "disable" ON "ReservationTables"
BEGIN
  UPDATE "ReservationTables" SET modified_datetime = datetime('now', 'localtime') WHERE "table_id" = OLD."table_id";
END;)",
               R"(CREATE TABLE "CoHosts" (
  "host_id" INTEGER NOT NULL UNIQUE,
  "host_name" TEXT NOT NULL UNIQUE,
  "host_host" TEXT NOT NULL,
  "host_port" INTEGER NOT NULL,
  "disable" INTEGER NOT NULL DEFAULT 0,
  "create_datetime" TEXT DEFAULT (datetime('now', 'localtime')),
  "modified_datetime" TEXT,
  "view_no" INTEGER,
  PRIMARY KEY("host_id" AUTOINCREMENT)
);)",
               R"(CREATE TRIGGER CoHosts_INSERT_view_no AFTER INSERT ON CoHosts
BEGIN
  UPDATE CoHosts SET view_no = NEW.host_id WHERE rowid = NEW.rowid;
END;)",
               // Attached to Inoutboards by mistake in the files of this version;
               // step 041, which always runs in the same check, replaces it.
               R"(CREATE TRIGGER CoHosts_UPDATE_modified AFTER UPDATE OF "host_name" , "host_host", "host_port", "disable" ON "Inoutboards"
BEGIN
  UPDATE "CoHosts" SET modified_datetime = datetime('now', 'localtime') WHERE "host_id" = OLD."host_id";
END;)",
               R"(CREATE TABLE "LastModified" (
  "id" INTEGER NOT NULL UNIQUE,
  "table" TEXT NOT NULL UNIQUE,
  "modified" TEXT DEFAULT (datetime('now', 'localtime')),
  PRIMARY KEY("id" AUTOINCREMENT)
);)",
           },
           StampTriggersInSeconds(),
           {
               R"(INSERT INTO "Config" ("item","value") VALUES ("Server name","index");)",
               R"(UPDATE "Config" SET "value" = "40" WHERE "item" = "DB Version";)",
           })},
      {"InsertData",
       {
           R"(INSERT INTO "LastModified"("table") VALUES ("Attendance"), ("Reservations"), ("Users"), ("Inoutboards"), ("Whereabouts"), ("Calendar"), ("Items"), ("ReservationTables"), ("CoHosts"), ("Config");)",
       }},
  }};
  return script;
}

// ---- step 041: co-host modification trigger on its own table ------------------

const TSQLScript& UpdateVer041Script() {
  static const TSQLScript script{{
      {"root",
       {
           R"(DROP TRIGGER "main"."CoHosts_UPDATE_modified";)",
           R"(CREATE TRIGGER CoHosts_UPDATE_modified AFTER UPDATE OF "host_name" , "host_host", "host_port", "disable" ON "CoHosts"
BEGIN
  UPDATE "CoHosts" SET modified_datetime = datetime('now', 'localtime') WHERE "host_id" = OLD."host_id";
END;)",
           R"(UPDATE "Config" SET "value" = "41" WHERE "item" = "DB Version";)",
       }},
  }};
  return script;
}

// ---- step 042: old flag dropped, stamps in milliseconds -----------------------

const TSQLScript& UpdateVer042Script() {
  static const TSQLScript script{{
      {"root", Join({R"(ALTER TABLE "ReservationTables" DROP COLUMN "reserve";)"},
                    StampTriggersInMilliseconds(),
                    {R"(UPDATE "Config" SET "value" = "42" WHERE "item" = "DB Version";)"})},
  }};
  return script;
}

// ---- step 050: whereabouts option groups ---------------------------------------

const TSQLScript& UpdateVer050Script() {
  static const TSQLScript script{{
      {"root",
       {
           "ALTER TABLE Whereabouts ADD optGroup INTEGER NOT NULL DEFAULT 0;",
           R"(UPDATE "Config" SET "value" = "50" WHERE "item" = "DB Version";)",
       }},
  }};
  return script;
}

// ---- step 060: unique, non-empty accounts --------------------------------------

const TSQLScript& UpdateVer060Script() {
  static const TSQLScript script{{
      {"root", {"@CheckAccountColumn", "@UpdateSchema"}},
      {"CheckAccountColumn",
       {
           "-- NULLや空のアカウントに❌と番号を付ける\n"
           R"(UPDATE Users SET user_account = '❌'||user_id WHERE (user_account IS NULL) or (trim(user_account)="");)",
           "-- 重複したアカウントに❌と番号を付け足す\n"
           "UPDATE Users SET user_account = user_account||'❌'||user_id WHERE user_account in ( "
           "SELECT user_account FROM Users GROUP BY user_account HAVING COUNT(user_account)>1 );",
       }},
      {"UpdateSchema",
       {
           R"(CREATE TABLE "New_Users" (
  "user_id" INTEGER,
  "user_account" TEXT NOT NULL UNIQUE,
  "user_name" TEXT NOT NULL,
  "user_desc" TEXT,
  "user_series" TEXT,
  "disable" INTEGER NOT NULL DEFAULT 0,
  "create_datetime" TEXT DEFAULT (datetime('now', 'localtime')),
  "modified_datetime" TEXT,
  "view_no" INTEGER,
  PRIMARY KEY("user_id" AUTOINCREMENT)
);)",
           R"(INSERT INTO "New_Users" SELECT * FROM "Users";)",
           R"(DROP TABLE "Users";)",
           R"(ALTER TABLE "New_Users" RENAME TO "Users";)",
           R"(CREATE TRIGGER LastModified_DELETE_Users AFTER DELETE ON Users BEGIN UPDATE LastModified SET "modified" =(datetime('now', 'localtime') || '.' || substr(strftime('%f','now'),4)) WHERE "table" = 'Users';END;)",
           R"(CREATE TRIGGER LastModified_INSERT_Users AFTER INSERT ON Users BEGIN UPDATE LastModified SET "modified" =(datetime('now', 'localtime') || '.' || substr(strftime('%f','now'),4)) WHERE "table" = 'Users';END;)",
           R"(CREATE TRIGGER LastModified_UPDATE_Users AFTER UPDATE ON Users BEGIN UPDATE LastModified SET "modified" =(datetime('now', 'localtime') || '.' || substr(strftime('%f','now'),4)) WHERE "table" = "Users";END;)",
           "CREATE TRIGGER Users_INSERT_view_no AFTER INSERT ON Users BEGIN     UPDATE Users SET "
           "view_no = NEW.user_id WHERE rowid = NEW.rowid;END;",
           R"(CREATE TRIGGER Users_UPDATE_modified AFTER UPDATE OF "user_account", user_name, user_desc, disable ON Users
BEGIN
  UPDATE Users SET modified_datetime = datetime('now', 'localtime') WHERE User_id = OLD.User_id;
END;)",
           R"(UPDATE "Config" SET "value" = "60" WHERE "item" = "DB Version";)",
       }},
  }};
  return script;
}

// ---- step 070: reading of the name ----------------------------------------------

const TSQLScript& UpdateVer070Script() {
  static const TSQLScript script{{
      {"root",
       {
           "ALTER TABLE Users ADD user_ruby TEXT;",
           "DROP TRIGGER IF EXISTS Users_UPDATE_modified;",
           "CREATE TRIGGER Users_UPDATE_modified AFTER UPDATE OF user_account, user_name, "
           "user_ruby, user_desc, disable ON Users BEGIN UPDATE Users SET modified_datetime = "
           "datetime('now', 'localtime') WHERE User_id = OLD.User_id; END;",
           R"(UPDATE "Config" SET "value" = "70" WHERE "item" = "DB Version";)",
       }},
  }};
  return script;
}

// ---- step 071: attendance order, name affixes, booking limit, clock prefixes -----

const TSQLScript& UpdateVer071Script() {
  static const TSQLScript script{{
      {"root",
       {
           R"(ALTER TABLE Attendance ADD COLUMN "view_no" INTEGER;)",
           R"(ALTER TABLE Users ADD COLUMN "user_prefix" TEXT;)",
           R"(ALTER TABLE Users ADD COLUMN "user_suffix" TEXT;)",
           R"(ALTER TABLE ReservationTables ADD COLUMN "duration_days" INTEGER CHECK(duration_days >= 0 AND duration_days <= 365);)",
           // Numbers each board's rows 1, 2, 3, ... in the users' display order;
           // rows without a board form one group of their own.
           "CREATE TEMPORARY TABLE temp_table AS SELECT Attendance.user_id, ROW_NUMBER() OVER "
           "(PARTITION BY board_id ORDER BY Users.view_no) AS view_no FROM Attendance INNER JOIN "
           "Users ON Attendance.user_id=Users.user_id;",
           "UPDATE Attendance SET view_no = ( SELECT view_no FROM temp_table WHERE "
           "temp_table.user_id = Attendance.user_id );",
           "DROP TABLE temp_table;",
           "DROP TRIGGER Users_UPDATE_modified;",
           "CREATE TRIGGER Users_UPDATE_modified AFTER UPDATE OF user_account, user_name, "
           "user_ruby, user_desc, disable, user_prefix, user_suffix ON Users BEGIN UPDATE Users "
           "SET "
           "modified_datetime = datetime('now', 'localtime') WHERE User_id = OLD.User_id; END;",
           "CREATE TRIGGER Attendance_INSERT_view_no AFTER INSERT ON Attendance BEGIN UPDATE "
           "Attendance SET view_no = (SELECT MAX(view_no)+1 FROM Attendance WHERE board_id = "
           "NEW.board_id) WHERE user_id = NEW.user_id; END;",
           "CREATE TRIGGER Attendance_UPDATE_view_no AFTER UPDATE OF board_id ON Attendance BEGIN "
           "UPDATE Attendance SET view_no = (SELECT MAX(view_no)+1 FROM Attendance WHERE board_id "
           "= NEW.board_id AND NOT user_id=NEW.user_id) WHERE user_id = OLD.user_id; END;",
           "DROP TRIGGER ReservationTables_UPDATE_modified;",
           R"(CREATE TRIGGER ReservationTables_UPDATE_modified AFTER UPDATE OF "table_name", "table_desc", "table_custom", "table_uri", "item_bulk", "duration_days", "disable" ON "ReservationTables"
BEGIN
  UPDATE "ReservationTables" SET modified_datetime = datetime('now', 'localtime') WHERE "table_id" = OLD."table_id";
END;)",
           R"(INSERT INTO "Config" ("item","value") VALUES ("clock-in prefix","🔵"), ("clock-out prefix","🚫");)",
           R"(UPDATE "Config" SET "value" = "71" WHERE "item" = "DB Version";)",
       }},
  }};
  return script;
}

}  // namespace dbscripts
}  // namespace kavreno
