-- The outside access-control database as mssql-sim's "zir" catalogue keeps it, in T-SQL for a
-- real SQL Server (2016 or later): tables, the seven views and the nine procedures with the
-- same parameters, effects and outputs. Not run by the tests.
--
--   sqlcmd -S host -U sa -P '...' -Q "CREATE DATABASE Zir" && sqlcmd -S host -U sa -P '...' -d Zir -i zir.sql

CREATE TABLE dbo.Properties (idProperty INT PRIMARY KEY);
INSERT INTO dbo.Properties VALUES (1);
CREATE TABLE dbo.Domains (idDomain INT PRIMARY KEY);

CREATE TABLE dbo.Users (
  idUser INT IDENTITY PRIMARY KEY, Name NVARCHAR(100) NOT NULL, FirstName NVARCHAR(100) NOT NULL,
  LogicalCode NVARCHAR(50) NOT NULL UNIQUE, IDNumber NVARCHAR(50) NOT NULL DEFAULT '', NbSmartCards INT NULL,
  CreationDate DATETIME NULL DEFAULT SYSUTCDATETIME(), ModificationDate DATETIME NULL, PassingDate DATETIME NULL,
  TS DATETIME NULL, idGeoZone INT NULL, idVehiculeZone INT NULL, idReader INT NULL,
  idProperty INT NOT NULL DEFAULT 1, type INT NOT NULL DEFAULT 0, CrisisState INT NOT NULL DEFAULT 0,
  ValidityDate DATETIME NULL, CIPCode INT NOT NULL DEFAULT 0, idDomain INT NULL, RedList BIT NULL,
  PriorityRight INT NULL, ConfirmationType INT NULL, ConfirmedTypes INT NULL, Deleted INT NULL DEFAULT 0);
CREATE TABLE dbo.SmartCards (
  idSmartCard INT IDENTITY PRIMARY KEY, Label NVARCHAR(100) NOT NULL DEFAULT '', Tag CHAR(40) NOT NULL UNIQUE,
  idUser INT NOT NULL, ExpirationDate DATETIME NULL, IdSmartCardFormat INT NULL DEFAULT 1,
  SmartCardStatus INT NOT NULL DEFAULT 0, Deleted INT NULL DEFAULT 0);
CREATE TABLE dbo.Families (Idfamily INT PRIMARY KEY, idProperty INT NULL, Label NVARCHAR(100) NOT NULL DEFAULT '');
CREATE TABLE dbo.UserFamilies (
  idUserfamily INT IDENTITY PRIMARY KEY, idFamily INT NOT NULL, idUser INT NOT NULL,
  Label NVARCHAR(100) NOT NULL DEFAULT '', [Index] INT NOT NULL DEFAULT 0, ValidityStart DATETIME NULL,
  ValidityEnd DATETIME NULL);
CREATE TABLE dbo.AccessPoints (idAccess INT PRIMARY KEY, Label NVARCHAR(100) NOT NULL DEFAULT '',
  idProperty BIGINT NOT NULL DEFAULT 1, Description NVARCHAR(200) NULL);
CREATE TABLE dbo.Photos (idImage INT IDENTITY PRIMARY KEY, idUser INT NOT NULL, photo VARBINARY(MAX) NULL);
CREATE TABLE dbo.VisitorExits (idVisitorExit INT IDENTITY PRIMARY KEY, idUser INT NOT NULL, ExitDate DATETIME NULL);
GO

CREATE VIEW dbo.View_UserList AS
  SELECT idUser, Name, FirstName, LogicalCode, IDNumber, NbSmartCards, CreationDate, ModificationDate, PassingDate,
         TS, idGeoZone, idVehiculeZone, idReader, idProperty, type, CrisisState, ValidityDate, CIPCode, idDomain,
         RedList, PriorityRight, ConfirmationType, ConfirmedTypes, Deleted FROM dbo.Users;
GO
CREATE VIEW dbo.View_SmartCardList AS
  SELECT idSmartCard, Label, Tag, idUser, ExpirationDate, IdSmartCardFormat, SmartCardStatus, Deleted
  FROM dbo.SmartCards;
GO
CREATE VIEW dbo.View_UserFamilyList AS
  SELECT idUserfamily, idFamily, idUser, Label, [Index], ValidityStart, ValidityEnd FROM dbo.UserFamilies;
GO
CREATE VIEW dbo.View_FamilyList AS SELECT Idfamily, idProperty, Label FROM dbo.Families;
GO
CREATE VIEW dbo.View_AccessList AS SELECT idAccess, Label, idProperty, Description FROM dbo.AccessPoints;
GO
CREATE VIEW dbo.View_UserPhoto AS SELECT idUser, photo FROM dbo.Photos;
GO
CREATE VIEW dbo.View_VisitorExit AS SELECT idVisitorExit, idUser, ExitDate FROM dbo.VisitorExits;
GO

-- -1: the LogicalCode is used; -2: no such idProperty; -3: no such idDomain; else the new idUser.
CREATE PROCEDURE dbo.spe_AddOrUpdateUser
  @LogicalCode NVARCHAR(50), @Name NVARCHAR(100), @FirstName NVARCHAR(100), @IDNumber NVARCHAR(50),
  @idProperty INT, @Type INT, @CrisisState INT, @ValidityDate DATETIME, @CIPCode INT, @idDomain INT,
  @RedList BIT, @PriorityRight INT, @ConfirmationType INT, @ConfirmedTypes INT, @ret BIGINT OUTPUT
AS BEGIN
  SET NOCOUNT ON;
  IF EXISTS (SELECT 1 FROM dbo.Users WHERE LogicalCode = @LogicalCode) BEGIN SET @ret = -1; RETURN; END;
  IF NOT EXISTS (SELECT 1 FROM dbo.Properties WHERE idProperty = @idProperty) BEGIN SET @ret = -2; RETURN; END;
  IF @idDomain IS NOT NULL AND NOT EXISTS (SELECT 1 FROM dbo.Domains WHERE idDomain = @idDomain)
    BEGIN SET @ret = -3; RETURN; END;
  INSERT INTO dbo.Users (LogicalCode, Name, FirstName, IDNumber, idProperty, type, CrisisState, ValidityDate, CIPCode,
                         idDomain, RedList, PriorityRight, ConfirmationType, ConfirmedTypes)
  VALUES (@LogicalCode, @Name, @FirstName, @IDNumber, @idProperty, @Type, @CrisisState, @ValidityDate, @CIPCode,
          @idDomain, @RedList, @PriorityRight, @ConfirmationType, @ConfirmedTypes);
  SET @ret = SCOPE_IDENTITY();
END;
GO

-- The whole person: cards, assignments and photos with it.
CREATE PROCEDURE dbo.Spe_RemoveUser @LogicalCode NVARCHAR(50), @ret BIGINT OUTPUT
AS BEGIN
  SET NOCOUNT ON;
  DECLARE @id INT = (SELECT idUser FROM dbo.Users WHERE LogicalCode = @LogicalCode);
  IF @id IS NULL BEGIN SET @ret = -1; RETURN; END;
  DELETE FROM dbo.SmartCards WHERE idUser = @id;
  DELETE FROM dbo.UserFamilies WHERE idUser = @id;
  DELETE FROM dbo.Photos WHERE idUser = @id;
  DELETE FROM dbo.Users WHERE idUser = @id;
  SET @ret = 0;
END;
GO

-- -1: no such idUser; a known Tag is given to this user again; else the new idSmartCard.
CREATE PROCEDURE dbo.spe_AddSmartCard
  @idUser INT, @Label NVARCHAR(100), @Tag NVARCHAR(40), @ExpirationDate DATETIME, @ret BIGINT OUTPUT
AS BEGIN
  SET NOCOUNT ON;
  IF NOT EXISTS (SELECT 1 FROM dbo.Users WHERE idUser = @idUser) BEGIN SET @ret = -1; RETURN; END;
  DECLARE @id INT = (SELECT idSmartCard FROM dbo.SmartCards WHERE Tag = @Tag);
  IF @id IS NOT NULL BEGIN
    UPDATE dbo.SmartCards SET idUser = @idUser, Label = @Label, ExpirationDate = @ExpirationDate WHERE idSmartCard = @id;
    SET @ret = @id;
    RETURN;
  END;
  INSERT INTO dbo.SmartCards (idUser, Label, Tag, ExpirationDate) VALUES (@idUser, @Label, @Tag, @ExpirationDate);
  SET @ret = SCOPE_IDENTITY();
END;
GO

-- -1: no such card.
CREATE PROCEDURE dbo.spe_UpdateSmartCard
  @idSmartCard INT, @ExpirationDate DATETIME, @SmartCardStatus INT, @ret BIGINT OUTPUT
AS BEGIN
  SET NOCOUNT ON;
  IF NOT EXISTS (SELECT 1 FROM dbo.SmartCards WHERE idSmartCard = @idSmartCard) BEGIN SET @ret = -1; RETURN; END;
  UPDATE dbo.SmartCards SET ExpirationDate = @ExpirationDate, SmartCardStatus = @SmartCardStatus
  WHERE idSmartCard = @idSmartCard;
  SET @ret = 0;
END;
GO

-- By card id, or by tag (output @Retval).
CREATE PROCEDURE dbo.spe_BadgeSupprTag
  @idSmartCard INT = NULL, @tag NVARCHAR(40) = NULL, @ret BIGINT = 0 OUTPUT, @Retval BIGINT = 0 OUTPUT
AS BEGIN
  SET NOCOUNT ON;
  IF @tag IS NOT NULL DELETE FROM dbo.SmartCards WHERE Tag = @tag;
  ELSE DELETE FROM dbo.SmartCards WHERE idSmartCard = @idSmartCard;
  SET @ret = 0; SET @Retval = 0;
END;
GO

-- -4: start after end; -2: no such family; -1: no such user; -3: the pair is there; else the new id.
CREATE PROCEDURE dbo.spe_AddUserFamilyEx
  @idUser INT, @idFamily INT, @index INT, @ValidityStart DATETIME, @ValidityEnd DATETIME, @ret BIGINT OUTPUT
AS BEGIN
  SET NOCOUNT ON;
  IF @ValidityStart > @ValidityEnd BEGIN SET @ret = -4; RETURN; END;
  IF NOT EXISTS (SELECT 1 FROM dbo.Families WHERE Idfamily = @idFamily) BEGIN SET @ret = -2; RETURN; END;
  IF NOT EXISTS (SELECT 1 FROM dbo.Users WHERE idUser = @idUser) BEGIN SET @ret = -1; RETURN; END;
  IF EXISTS (SELECT 1 FROM dbo.UserFamilies WHERE idUser = @idUser AND idFamily = @idFamily)
    BEGIN SET @ret = -3; RETURN; END;
  INSERT INTO dbo.UserFamilies (idFamily, idUser, Label, [Index], ValidityStart, ValidityEnd)
  SELECT @idFamily, @idUser, Label, @index, @ValidityStart, @ValidityEnd FROM dbo.Families WHERE Idfamily = @idFamily;
  SET @ret = SCOPE_IDENTITY();
END;
GO

-- -4: start after end; -3: the person has the family twice; -2: its family is gone; -1: its
-- person is gone, or no such assignment.
CREATE PROCEDURE dbo.spe_UpdateUserFamilyEX
  @idUserFamily INT, @ValidityStart DATETIME, @ValidityEnd DATETIME, @ret BIGINT OUTPUT
AS BEGIN
  SET NOCOUNT ON;
  IF @ValidityStart > @ValidityEnd BEGIN SET @ret = -4; RETURN; END;
  DECLARE @user INT, @family INT;
  SELECT @user = idUser, @family = idFamily FROM dbo.UserFamilies WHERE idUserfamily = @idUserFamily;
  IF @user IS NULL BEGIN SET @ret = -1; RETURN; END;
  IF EXISTS (SELECT 1 FROM dbo.UserFamilies WHERE idUser = @user AND idFamily = @family AND idUserfamily <> @idUserFamily)
    BEGIN SET @ret = -3; RETURN; END;
  IF NOT EXISTS (SELECT 1 FROM dbo.Families WHERE Idfamily = @family) BEGIN SET @ret = -2; RETURN; END;
  IF NOT EXISTS (SELECT 1 FROM dbo.Users WHERE idUser = @user) BEGIN SET @ret = -1; RETURN; END;
  UPDATE dbo.UserFamilies SET ValidityStart = @ValidityStart, ValidityEnd = @ValidityEnd
  WHERE idUserfamily = @idUserFamily;
  SET @ret = 0;
END;
GO

CREATE PROCEDURE dbo.Spe_DeleteUserFamilyEX @idUserFamily INT, @ret BIGINT OUTPUT
AS BEGIN
  SET NOCOUNT ON;
  DELETE FROM dbo.UserFamilies WHERE idUserfamily = @idUserFamily;
  SET @ret = 0;
END;
GO

-- The new image's id.
CREATE PROCEDURE dbo.spe_ImportImage @idUser INT, @ImageFile VARBINARY(MAX), @NewID BIGINT OUTPUT
AS BEGIN
  SET NOCOUNT ON;
  INSERT INTO dbo.Photos (idUser, photo) VALUES (@idUser, @ImageFile);
  SET @NewID = SCOPE_IDENTITY();
END;
GO
