-- The outside time-and-attendance database as the connector reads it: only the tables and
-- columns its queries name, and columns that joined tables share (id, deleted_at, nombre,
-- descripcion), so that a query naming one of those without its table fails. Written so that
-- both MariaDB and SQLite load it. Times are UTC.
CREATE TABLE empresa (id INTEGER NOT NULL PRIMARY KEY, codigo VARCHAR(64) NOT NULL, nombre VARCHAR(100) NOT NULL,
  descripcion VARCHAR(255) NULL, deleted_at DATETIME NULL);
CREATE TABLE delegacion (id INTEGER NOT NULL PRIMARY KEY, codigo VARCHAR(64) NOT NULL, nombre VARCHAR(100) NOT NULL,
  descripcion VARCHAR(255) NULL, empresa_id INTEGER NOT NULL, deleted_at DATETIME NULL);
CREATE TABLE departamento (id INTEGER NOT NULL PRIMARY KEY, codigo VARCHAR(64) NOT NULL, nombre VARCHAR(100) NOT NULL,
  descripcion VARCHAR(255) NULL, delegacion_id INTEGER NOT NULL, deleted_at DATETIME NULL);
CREATE TABLE perfil (id INTEGER NOT NULL PRIMARY KEY, nombre VARCHAR(100) NOT NULL, descripcion VARCHAR(255) NULL,
  deleted_at DATETIME NULL);
CREATE TABLE usuario (id INTEGER NOT NULL PRIMARY KEY, codigo_usuario VARCHAR(64) NOT NULL,
  numero_usuario INTEGER NOT NULL, nombre VARCHAR(100) NOT NULL, login VARCHAR(100) NULL,
  nivel_acceso_terminal VARCHAR(32) NOT NULL, bloqueado TINYINT NOT NULL, tipo_usuario INTEGER NOT NULL,
  deleted_at DATETIME NULL);
CREATE TABLE usuario_tiene_perfil (id INTEGER NOT NULL PRIMARY KEY, usuario_id INTEGER NOT NULL,
  perfil_id VARCHAR(16) NOT NULL, deleted_at DATETIME NULL);
CREATE TABLE usuario_datos_personales (id INTEGER NOT NULL PRIMARY KEY, nombre VARCHAR(100) NULL,
  primer_apellido VARCHAR(100) NULL, segundo_apellido VARCHAR(100) NULL, nif VARCHAR(16) NULL,
  deleted_at DATETIME NULL);
CREATE TABLE usuario_datos_empresa (id INTEGER NOT NULL PRIMARY KEY, departamento_id INTEGER NULL,
  fecha_alta DATETIME NULL, fecha_baja DATETIME NULL, deleted_at DATETIME NULL);
CREATE TABLE dispositivo_tipo (id INTEGER NOT NULL PRIMARY KEY, marca VARCHAR(32) NOT NULL,
  nombre VARCHAR(100) NOT NULL, descripcion VARCHAR(255) NULL, deleted_at DATETIME NULL);
CREATE TABLE dispositivo (id INTEGER NOT NULL PRIMARY KEY, nombre VARCHAR(100) NOT NULL, zona_id INTEGER NOT NULL,
  descripcion VARCHAR(255) NULL, ip VARCHAR(64) NULL, puerto INTEGER NULL, deshabilitado INTEGER NOT NULL,
  dispositivo_tipo_id INTEGER NOT NULL, deleted_at DATETIME NULL);
CREATE TABLE usuario_tiene_zona_rango_horario (id INTEGER NOT NULL PRIMARY KEY, usuario_id INTEGER NOT NULL,
  zona_id INTEGER NOT NULL, deleted_at DATETIME NULL);
CREATE TABLE usuario_unid_biometria_huella (id INTEGER NOT NULL PRIMARY KEY, usuario_id INTEGER NOT NULL,
  num INTEGER NOT NULL, template TEXT NOT NULL, formato_template VARCHAR(32) NOT NULL, deleted_at DATETIME NULL);
CREATE TABLE usuario_unid_targeta (id INTEGER NOT NULL PRIMARY KEY, usuario_id INTEGER NOT NULL,
  numero VARCHAR(32) NOT NULL, is_default TINYINT NOT NULL, deleted_at DATETIME NULL);
CREATE TABLE usuario_unid_clave_acceso (id INTEGER NOT NULL PRIMARY KEY, usuario_id INTEGER NOT NULL,
  clave VARCHAR(32) NULL, deleted_at DATETIME NULL);
CREATE TABLE registro_raw_pre (id INTEGER NOT NULL PRIMARY KEY, id_user INTEGER NOT NULL, usuario_id INTEGER NULL,
  dispositivo_id INTEGER NULL, log INTEGER NOT NULL, workcode INTEGER NOT NULL, access VARCHAR(8) NOT NULL,
  ts DATETIME NOT NULL, estado VARCHAR(16) NOT NULL, modo VARCHAR(32) NOT NULL, deleted_at DATETIME NULL);
CREATE TABLE incidencia (id INTEGER NOT NULL PRIMARY KEY, codigo VARCHAR(32) NOT NULL, nombre VARCHAR(100) NOT NULL,
  numero INTEGER NOT NULL, descripcion VARCHAR(255) NULL, contabiliza_horas INTEGER NOT NULL,
  caducidad INTEGER NOT NULL, color VARCHAR(16) NOT NULL, es_trabajo INTEGER NOT NULL);

-- Companies: a plain one, a 40-byte code with a 60-byte name, a code of exactly 30 bytes.
INSERT INTO empresa (id, codigo, nombre, descripcion) VALUES (1, 'E1', 'Empresa Uno', 'La primera');
INSERT INTO empresa (id, codigo, nombre, descripcion) VALUES (2, 'C234567890C234567890C234567890C234567890', 'N234567890N234567890N234567890N234567890N234567890N234567890', NULL);
INSERT INTO empresa (id, codigo, nombre, descripcion) VALUES (3, 'K234567890K234567890K234567890', 'Tres', NULL);
-- Branches: one of company 1, one whose company is not there.
INSERT INTO delegacion (id, codigo, nombre, descripcion, empresa_id) VALUES (1, 'D1', 'Norte', NULL, 1);
INSERT INTO delegacion (id, codigo, nombre, descripcion, empresa_id) VALUES (2, 'D2', 'Sin empresa', NULL, 99);
-- Departments: a plain one, a 40-byte code, a 51-byte name whose 50th byte is inside a character.
INSERT INTO departamento (id, codigo, nombre, descripcion, delegacion_id) VALUES (1, 'DEP1', 'Ventas', 'Tienda', 1);
INSERT INTO departamento (id, codigo, nombre, descripcion, delegacion_id) VALUES (2, 'L234567890L234567890L234567890L234567890', 'Largo', NULL, 1);
INSERT INTO departamento (id, codigo, nombre, descripcion, delegacion_id) VALUES (3, 'DEP3', 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaañ', NULL, 2);

-- Profiles 1 to 5 are the fixed ones; 6 and 12 are the site's own.
INSERT INTO perfil (id, nombre, descripcion) VALUES (1, 'Administrador', NULL);
INSERT INTO perfil (id, nombre, descripcion) VALUES (2, 'Responsable', NULL);
INSERT INTO perfil (id, nombre, descripcion) VALUES (5, 'Consulta', NULL);
INSERT INTO perfil (id, nombre, descripcion) VALUES (6, 'Turnos', 'Jefes de turno');
INSERT INTO perfil (id, nombre, descripcion) VALUES (12, 'Auditor', NULL);

-- People. U20 is of type 1 (not a person the readers take), U21 is deleted.
INSERT INTO usuario VALUES (10, 'U10', 10, 'Ana', 'ana', 'administrador', 0, 2, NULL);
INSERT INTO usuario VALUES (11, 'U11', 11, 'Bea', 'bea', 'Administrador', 1, 100, NULL);
INSERT INTO usuario VALUES (12, 'U12', 12, 'Carl', 'carl', 'usuario', 0, 2, NULL);
INSERT INTO usuario VALUES (13, 'U13', 13, 'Dani', 'dani', 'usuario', 0, 2, NULL);
INSERT INTO usuario VALUES (14, 'U14', 14, 'Eva <&> Ruiz', 'eva', 'usuario', 0, 2, NULL);
INSERT INTO usuario VALUES (15, 'U15', 15, 'Fede', 'fede', 'usuario', 0, 2, NULL);
INSERT INTO usuario VALUES (16, 'U16', 16, 'Gala', 'gala', 'usuario', 0, 2, NULL);
INSERT INTO usuario VALUES (17, 'U17', 17, 'Hugo', 'hugo', 'usuario', 0, 2, NULL);
INSERT INTO usuario VALUES (18, 'U18', 18, 'Ines', 'ines', 'usuario', 0, 2, NULL);
INSERT INTO usuario VALUES (19, 'U19', 19, 'Juan', '', 'usuario', 0, 2, NULL);
INSERT INTO usuario VALUES (20, 'U20', 20, 'Kiko', 'kiko', 'usuario', 0, 1, NULL);
INSERT INTO usuario VALUES (21, 'U21', 21, 'Lola', 'lola', 'usuario', 0, 2, '2023-01-01 00:00:00');
INSERT INTO usuario VALUES (22, 'U22', 22, 'Mar', NULL, 'usuario', 0, 2, NULL);

-- Profile links: "1" to "6", "12" and the empty text; U18 has a login and no link.
INSERT INTO usuario_tiene_perfil VALUES (1, 10, '1', NULL);
INSERT INTO usuario_tiene_perfil VALUES (2, 11, '2', NULL);
INSERT INTO usuario_tiene_perfil VALUES (3, 12, '3', NULL);
INSERT INTO usuario_tiene_perfil VALUES (4, 13, '4', NULL);
INSERT INTO usuario_tiene_perfil VALUES (5, 14, '5', NULL);
INSERT INTO usuario_tiene_perfil VALUES (6, 15, '6', NULL);
INSERT INTO usuario_tiene_perfil VALUES (7, 16, '12', NULL);
INSERT INTO usuario_tiene_perfil VALUES (8, 17, '', NULL);
INSERT INTO usuario_tiene_perfil VALUES (9, 20, '3', NULL);

INSERT INTO usuario_datos_personales VALUES (10, 'x', 'Alonso', 'Blanco', '00000001R', NULL);
INSERT INTO usuario_datos_personales VALUES (11, 'x', 'Bueno', NULL, NULL, NULL);

-- Departments of the people: U19 has none, U22 the one with the 40-byte code.
INSERT INTO usuario_datos_empresa VALUES (10, 1, '2020-01-01 00:00:00', NULL, NULL);
INSERT INTO usuario_datos_empresa VALUES (11, 1, NULL, NULL, NULL);
INSERT INTO usuario_datos_empresa VALUES (12, 1, NULL, NULL, NULL);
INSERT INTO usuario_datos_empresa VALUES (13, 1, NULL, NULL, NULL);
INSERT INTO usuario_datos_empresa VALUES (14, 3, NULL, NULL, NULL);
INSERT INTO usuario_datos_empresa VALUES (15, 1, NULL, NULL, NULL);
INSERT INTO usuario_datos_empresa VALUES (16, 1, NULL, NULL, NULL);
INSERT INTO usuario_datos_empresa VALUES (17, 1, NULL, NULL, NULL);
INSERT INTO usuario_datos_empresa VALUES (18, 1, NULL, NULL, NULL);
INSERT INTO usuario_datos_empresa VALUES (19, NULL, NULL, NULL, NULL);
INSERT INTO usuario_datos_empresa VALUES (22, 2, NULL, NULL, NULL);

-- Terminal brands, and terminals: "suprema" in lower case and a deleted one give no device.
INSERT INTO dispositivo_tipo VALUES (1, 'Suprema', 'BioStation', 'Huella', NULL);
INSERT INTO dispositivo_tipo VALUES (2, 'suprema', 'Vieja', NULL, NULL);
INSERT INTO dispositivo_tipo VALUES (3, 'ZK', 'ZK', NULL, NULL);
INSERT INTO dispositivo VALUES (1, 'T1', 1, 'Entrada principal', '10.0.0.1', 51211, 0, 1, NULL);
INSERT INTO dispositivo VALUES (2, 'T2', 2, NULL, NULL, NULL, 1, 3, NULL);
INSERT INTO dispositivo VALUES (3, 'T3', 3, 'Muelle <a&b>', '10.0.0.3', 4370, 2, 3, NULL);
INSERT INTO dispositivo VALUES (4, 'T4', 1, NULL, '10.0.0.4', 1, 0, 2, NULL);
INSERT INTO dispositivo VALUES (5, 'T5', 1, NULL, '10.0.0.5', 1, 0, 1, '2023-01-01 00:00:00');

-- Zones: U10 twice in zone 1, U12 holds only a login, nobody in zone 3.
INSERT INTO usuario_tiene_zona_rango_horario VALUES (1, 10, 1, NULL);
INSERT INTO usuario_tiene_zona_rango_horario VALUES (2, 10, 1, NULL);
INSERT INTO usuario_tiene_zona_rango_horario VALUES (3, 11, 1, NULL);
INSERT INTO usuario_tiene_zona_rango_horario VALUES (4, 12, 1, NULL);
INSERT INTO usuario_tiene_zona_rango_horario VALUES (5, 15, 2, NULL);
INSERT INTO usuario_tiene_zona_rango_horario VALUES (6, 14, 2, NULL);
-- Fingerprints: four 384-byte captures of one finger (joined two by two), ZK captures that never
-- join, a 500-byte capture that does not join, fingers 0, 1, 5, 6, 10; U20's are not read.
INSERT INTO usuario_unid_biometria_huella VALUES (1, 10, 1, 'AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyAhIiMkJSYnKCkqKywtLi8wMTIzNDU2Nzg5Ojs8PT4/QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl9gYWJjZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoOEhYaHiImKi4yNjo+QkZKTlJWWl5iZmpucnZ6foKGio6SlpqeoqaqrrK2ur7CxsrO0tba3uLm6u7y9vr/AwcLDxMXGx8jJysvMzc7P0NHS09TV1tfY2drb3N3e3+Dh4uPk5ebn6Onq6+zt7u/w8fLz9PX29/j5+vv8/f7/AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0BBQkNERUZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn+A', 'BioStation', NULL);
INSERT INTO usuario_unid_biometria_huella VALUES (2, 10, 1, 'AgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4fICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj9AQUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVpbXF1eX2BhYmNkZWZnaGlqa2xtbm9wcXJzdHV2d3h5ent8fX5/gIGCg4SFhoeIiYqLjI2Oj5CRkpOUlZaXmJmam5ydnp+goaKjpKWmp6ipqqusra6vsLGys7S1tre4ubq7vL2+v8DBwsPExcbHyMnKy8zNzs/Q0dLT1NXW19jZ2tvc3d7f4OHi4+Tl5ufo6err7O3u7/Dx8vP09fb3+Pn6+/z9/v8AAQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyAhIiMkJSYnKCkqKywtLi8wMTIzNDU2Nzg5Ojs8PT4/QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl9gYWJjZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CB', 'BioStation', NULL);
INSERT INTO usuario_unid_biometria_huella VALUES (3, 10, 1, 'AwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0BBQkNERUZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn+AgYKDhIWGh4iJiouMjY6PkJGSk5SVlpeYmZqbnJ2en6ChoqOkpaanqKmqq6ytrq+wsbKztLW2t7i5uru8vb6/wMHCw8TFxsfIycrLzM3Oz9DR0tPU1dbX2Nna29zd3t/g4eLj5OXm5+jp6uvs7e7v8PHy8/T19vf4+fr7/P3+/wABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4fICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj9AQUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVpbXF1eX2BhYmNkZWZnaGlqa2xtbm9wcXJzdHV2d3h5ent8fX5/gIGC', 'BioStation', NULL);
INSERT INTO usuario_unid_biometria_huella VALUES (4, 10, 1, 'BAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyAhIiMkJSYnKCkqKywtLi8wMTIzNDU2Nzg5Ojs8PT4/QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl9gYWJjZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoOEhYaHiImKi4yNjo+QkZKTlJWWl5iZmpucnZ6foKGio6SlpqeoqaqrrK2ur7CxsrO0tba3uLm6u7y9vr/AwcLDxMXGx8jJysvMzc7P0NHS09TV1tfY2drb3N3e3+Dh4uPk5ebn6Onq6+zt7u/w8fLz9PX29/j5+vv8/f7/AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0BBQkNERUZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn+AgYKD', 'BioStation', NULL);
INSERT INTO usuario_unid_biometria_huella VALUES (5, 11, 5, 'BQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4fICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj9AQUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVpbXF1eX2BhYmNkZWZnaGlqa2xtbm9wcXJzdHV2d3h5ent8fX5/gIGCg4SFhoeIiYqLjI2Oj5CRkpOUlZaXmJmam5ydnp+goaKjpKWmp6ipqqusra6vsLGys7S1tre4ubq7vL2+v8DBwsPExcbHyMnKy8zNzs/Q0dLT1NXW19jZ2tvc3d7f4OHi4+Tl5ufo6err7O3u7/Dx8vP09fb3+Pn6+/z9/v8AAQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyAhIiMkJSYnKCkqKywtLi8wMTIzNDU2Nzg5Ojs8PT4/QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl9gYWJjZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoOE', 'ZK', NULL);
INSERT INTO usuario_unid_biometria_huella VALUES (6, 11, 5, 'BgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0BBQkNERUZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn+AgYKDhIWGh4iJiouMjY6PkJGSk5SVlpeYmZqbnJ2en6ChoqOkpaanqKmqq6ytrq+wsbKztLW2t7i5uru8vb6/wMHCw8TFxsfIycrLzM3Oz9DR0tPU1dbX2Nna29zd3t/g4eLj5OXm5+jp6uvs7e7v8PHy8/T19vf4+fr7/P3+/wABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4fICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj9AQUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVpbXF1eX2BhYmNkZWZnaGlqa2xtbm9wcXJzdHV2d3h5ent8fX5/gIGCg4SF', 'ZK', NULL);
INSERT INTO usuario_unid_biometria_huella VALUES (7, 13, 6, 'BwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyAhIiMkJSYnKCkqKywtLi8wMTIzNDU2Nzg5Ojs8PT4/QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl9gYWJjZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoOEhYaHiImKi4yNjo+QkZKTlJWWl5iZmpucnZ6foKGio6SlpqeoqaqrrK2ur7CxsrO0tba3uLm6u7y9vr/AwcLDxMXGx8jJysvMzc7P0NHS09TV1tfY2drb3N3e3+Dh4uPk5ebn6Onq6+zt7u/w8fLz9PX29/j5+vv8/f7/AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0BBQkNERUZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn+AgYKDhIWGh4iJiouMjY6PkJGSk5SVlpeYmZqbnJ2en6ChoqOkpaanqKmqq6ytrq+wsbKztLW2t7i5uru8vb6/wMHCw8TFxsfIycrLzM3Oz9DR0tPU1dbX2Nna29zd3t/g4eLj5OXm5+jp6uvs7e7v8PHy8/T19vf4+fo=', 'BioStation', NULL);
INSERT INTO usuario_unid_biometria_huella VALUES (8, 13, 6, 'CAkKCwwNDg8QERITFBUWFxgZGhscHR4fICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj9AQUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVpbXF1eX2BhYmNkZWZnaGlqa2xtbm9wcXJzdHV2d3h5ent8fX5/gIGCg4SFhoeIiYqLjI2Oj5CRkpOUlZaXmJmam5ydnp+goaKjpKWmp6ipqqusra6vsLGys7S1tre4ubq7vL2+v8DBwsPExcbHyMnKy8zNzs/Q0dLT1NXW19jZ2tvc3d7f4OHi4+Tl5ufo6err7O3u7/Dx8vP09fb3+Pn6+/z9/v8AAQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyAhIiMkJSYnKCkqKywtLi8wMTIzNDU2Nzg5Ojs8PT4/QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl9gYWJjZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoOEhYaH', 'BioStation', NULL);
INSERT INTO usuario_unid_biometria_huella VALUES (9, 13, 10, 'CQoLDA0ODxAREhMUFRYXGA==', 'ZK', NULL);
INSERT INTO usuario_unid_biometria_huella VALUES (10, 13, 0, 'CgsMDQ4PEBESExQVFhcYGQ==', 'ZK', NULL);
INSERT INTO usuario_unid_biometria_huella VALUES (11, 20, 1, 'CwwNDg8QERITFBUWFxgZGg==', 'ZK', NULL);

-- Cards: one equal to its person's code and an empty one are not read.
INSERT INTO usuario_unid_targeta VALUES (1, 10, '555', 1, NULL);
INSERT INTO usuario_unid_targeta VALUES (2, 11, 'U11', 0, NULL);
INSERT INTO usuario_unid_targeta VALUES (3, 13, '', 0, NULL);
INSERT INTO usuario_unid_targeta VALUES (4, 14, '777', 0, NULL);
-- PINs: a NULL one is not read.
INSERT INTO usuario_unid_clave_acceso VALUES (1, 15, '1234', NULL);
INSERT INTO usuario_unid_clave_acceso VALUES (2, 10, NULL, NULL);

-- Raw punches of the Suprema T1 and the ZK T2; the one of the deleted T5 is not read.
INSERT INTO registro_raw_pre VALUES (1, 10, 10, 1, 55, 0, '1', '2024-03-01 08:00:00', 'ok', 'entrada', NULL);
INSERT INTO registro_raw_pre VALUES (2, 70000, NULL, 1, 39, 0, '1', '2024-03-01 08:01:00', 'ok', 'acceso', NULL);
INSERT INTO registro_raw_pre VALUES (3, 70001, NULL, 1, 39, 0, '1', '2024-03-01 08:02:00', 'ok', 'entrada', NULL);
INSERT INTO registro_raw_pre VALUES (4, 11, 11, 1, 41, 0, '1', '2024-03-01 08:03:00', 'ok', 'salida', NULL);
INSERT INTO registro_raw_pre VALUES (5, 11, 11, 2, 0, 65535, '1', '2024-03-01 17:00:00', 'ok', 'salida', NULL);
INSERT INTO registro_raw_pre VALUES (6, 12, 12, 2, 0, 65534, '0', '2024-03-01 17:01:00', 'ok', 'acceso', NULL);
INSERT INTO registro_raw_pre VALUES (7, 13, 13, 2, 0, 0, '11', '2024-03-01 17:02:00', 'ok', 'Entrada', NULL);
INSERT INTO registro_raw_pre VALUES (8, 14, 14, 2, 0, 0, '', '2024-03-01 17:03:00', 'ok', 'entrada-salida', NULL);
INSERT INTO registro_raw_pre VALUES (9, 15, 15, 1, 40, 0, '1', '2024-03-02 08:00:00', 'ok', 'entrada', NULL);
INSERT INTO registro_raw_pre VALUES (10, 15, 15, 1, 151, 0, '1', '2024-03-02 08:01:00', 'ok', 'entrada', NULL);
INSERT INTO registro_raw_pre VALUES (11, 15, 15, 1, 152, 0, '1', '2024-03-02 08:02:00', 'ok', 'entrada', NULL);
INSERT INTO registro_raw_pre VALUES (12, 15, 15, 1, 56, 0, '1', '2024-03-02 08:03:00', 'ok', 'entrada', NULL);
INSERT INTO registro_raw_pre VALUES (13, 10, 10, 5, 55, 0, '1', '2024-03-02 09:00:00', 'ok', 'entrada', NULL);

-- Work codes in id order; 65534 is kept as it is.
INSERT INTO incidencia VALUES (2, 'W2', 'Medico', 5, 'no leida', 1, 0, '#ff0000', 0);
INSERT INTO incidencia VALUES (1, 'W1', 'Viaje', 65534, NULL, 1, 0, '#00ff00', 1);
