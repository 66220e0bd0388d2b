@echo off
rem quorbex-tree: converts every .dig file in the current folder and in all
rem folders below it, each picture and block list beside its file, under the
rem file's name cut to 8.3. quorbex runs in each file's folder, so that its
rem limit of 143 meets the file's name and not the whole path. Nothing is
rem written over: a name that is taken, also by two files whose names cut to
rem one, is reported, as is every other failure. Keep it beside quorbex.exe.
setlocal
set failures=0
for /r %%f in (*.dig) do (
    if /i "%%~xf"==".dig" (
        set "entered="
        pushd "%%~dpf" && set "entered=yes"
        if not defined entered (
            set /a failures+=1
            echo FAILED, its folder cannot be entered: %%f
        ) else (
            "%~dp0quorbex.exe" -- "%%~nxf" "%%~nf.lbm" <nul
            if errorlevel 256 (
                set /a failures+=1
                echo FAILED: %%f
            ) else if errorlevel 255 (
                echo Converted, but quorbex.$$$ stayed in its folder: %%f
            ) else if errorlevel 1 (
                set /a failures+=1
                echo FAILED: %%f
            ) else if not errorlevel 0 (
                set /a failures+=1
                echo FAILED: %%f
            )
            popd
        )
    )
)
if not %failures% == 0 (
    echo %failures% of the files FAILED, see above.
    exit /b 1
)
echo Every file was converted.
